#include "media_tools/picture_length.h"

#include <cmath>
#include <exception>

#include "common/json.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "media_tools/child_text.h"

namespace kovtan::tools {
namespace {

// A positive, finite duration from a probe member ("4.000000"), else nullopt.
std::optional<double> seconds_of(const Json& holder) {
  if (!holder.is_object()) return std::nullopt;
  auto it = holder.find("duration");
  if (it == holder.end()) return std::nullopt;
  const std::optional<double> s = pycompat::to_float(*it);
  if (!s || !std::isfinite(*s) || !(*s > 0)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<double> picture_duration_s(const std::string& path) {
  process::RunResult r;
  try {
    r = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=duration:format=duration", "-print_format", "json", path});
  } catch (const process::LaunchError&) {
    return std::nullopt;
  }
  if (r.returncode != 0) return std::nullopt;
  Json doc;
  try {
    doc = json::parse_strict(decode_child_text(r.out));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  if (auto streams = doc.find("streams"); streams != doc.end() && streams->is_array() && !streams->empty()) {
    if (auto s = seconds_of(streams->front())) return s;
  }
  if (auto format = doc.find("format"); format != doc.end()) return seconds_of(*format);
  return std::nullopt;
}

std::string sound_to_picture_filter(std::optional<double> picture_s) {
  if (!picture_s) return "apad";
  return "apad,atrim=end=" + pycompat::py_float_str(*picture_s);
}

}  // namespace kovtan::tools
