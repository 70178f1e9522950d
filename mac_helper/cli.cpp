#include "mac_helper/cli.h"

#include "common/json.h"
#include "mac_helper/observers.h"

namespace kovtan::mac_helper {

namespace {
std::optional<unsigned long long> digits(const std::string& s, std::size_t from, unsigned long long max) {
  if (from >= s.size()) return std::nullopt;
  unsigned long long v = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(s[i] - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}
}  // namespace

uint32_t parseWindowOperand(const std::string& s) {
  auto v = digits(s, !s.empty() && s[0] == '+' ? 1 : 0, 4294967295ULL);
  return v ? static_cast<uint32_t>(*v) : 0;
}

int32_t parsePidOperand(const std::string& s) {
  bool neg = !s.empty() && s[0] == '-';
  auto v = digits(s, !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0, neg ? 2147483648ULL : 2147483647ULL);
  if (!v) return -1;
  return static_cast<int32_t>(neg ? -static_cast<long long>(*v) : static_cast<long long>(*v));
}

int helperMain(State& st, const std::vector<std::string>& args, const LineSource& input, const LineSink& err) {
  st.args = args;
  st.startParent = st.platform.parentProcessId();
  std::string word = args.size() > 1 ? args[1] : "";
  std::string operand = args.size() > 2 ? args[2] : "";
  if (word == "clicks") return runClicks(st);
  if (word == "window") return runWindow(st, parseWindowOperand(operand));
  if (word == "input") return runInput(st, parseWindowOperand(operand));
  if (word == "desktop") {
    runDesktop(st, parsePidOperand(operand), input);
    return 0;
  }
  if (word == "version") {
    emit(st, "1");
    return 0;
  }
  if (word == "permissions") {
    Json j = Json::object();
    j["accessibility"] = st.platform.accessibilityTrusted();
    j["input"] = st.platform.listenEventAccess();
    j["screen"] = st.platform.screenCaptureAccess();
    try {
      emit(st, json::canonical_json(j));
    } catch (const std::exception&) {
    }
    return 0;
  }
  err(kUsage);
  return 2;
}

}  // namespace kovtan::mac_helper
