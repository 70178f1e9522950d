// The desktop helper's command server on the fake platform (manual clock): each input line is one command
// line, answered through the same reply function the helper's loop uses. Property: every line gets exactly
// one reply, a JSON object holding "ok" or "error".
#include "fuzz_input.h"
#include "mac_helper/rig.h"

namespace {
constexpr size_t kMaxInput = 16 * 1024;
}

using kovtan::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  kovtan::mac_helper::testing::Rig rig;
  kovtan::mac_helper::WindowInfo window;
  window.number = 7;
  window.ownerPid = rig.p.pid;
  window.layer = 0;
  window.bounds = kovtan::mac_helper::Rect{10, 20, 640, 480};
  window.alpha = 1.0;
  window.ownerName = "Editor";
  window.name = "Untitled";
  window.isOnscreen = true;
  rig.p.windows.push_back(window);
  const std::string_view text = kovtan::fuzz::as_text(data, size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string reply = rig.sendRaw(std::string(text.substr(start, end - start)));
    Json parsed;
    try {
      parsed = kovtan::json::parse_strict(reply);
    } catch (const std::exception&) {
      kovtan::fuzz::property_broken("a reply is not JSON");
    }
    if (!parsed.is_object() || parsed.size() != 1 || !(parsed.contains("ok") || parsed.contains("error")))
      kovtan::fuzz::property_broken("a reply is neither ok nor error");
    if (reply.find('\n') != std::string::npos) kovtan::fuzz::property_broken("a reply spans lines");
    start = end + 1;
  }
  return 0;
}
