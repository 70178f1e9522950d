#include "speech/decode_check.h"

#include <algorithm>

#include "common/json.h"
#include "common/process.h"
#include "common/pycompat.h"

namespace kovtan::speech {
namespace {

constexpr double kProbeTimeoutS = 60;
// The user's words for a decode that failed; ffmpeg's own text (which names the file's path) stays in the
// engine's log.
constexpr const char* kCantReadFile = "Couldn't read this file";
constexpr const char* kCantReadSound = "Couldn't read this file's sound";

std::optional<double> positive_seconds(const Json& holder) {
  if (!holder.is_object() || !holder.contains("duration")) return std::nullopt;
  std::optional<double> s = pycompat::to_float(holder.at("duration"));
  if (!s || !(*s > 0.0)) return std::nullopt;
  return s;
}

std::string seconds_text(double s) { return pycompat::py_float_str(pycompat::py_round(s, 2)); }

}  // namespace

AudioProbe probe_audio(const std::string& path) {
  const process::RunResult r =
      process::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration:format=duration",
                    "-of", "json", path},
                   kProbeTimeoutS);
  AudioProbe probe;
  if (r.returncode != 0) return probe;
  Json doc;
  try {
    doc = json::parse_strict(r.out);
  } catch (const std::exception&) {
    return probe;
  }
  if (!doc.is_object()) return probe;
  probe.readable = true;
  const Json streams = doc.value("streams", Json::array());
  probe.has_audio = streams.is_array() && !streams.empty();
  if (!probe.has_audio) return probe;
  probe.duration_s = positive_seconds(streams.at(0));
  if (!probe.duration_s) probe.duration_s = positive_seconds(doc.value("format", Json::object()));
  return probe;
}

std::optional<std::string> decode_failure(const DecodedAudio& decoded, const AudioProbe& probe,
                                          std::optional<double> max_seconds) {
  if (probe.readable && !probe.has_audio) return std::nullopt;
  const std::string prefix = "audio decode failed: ";
  if (decoded.returncode != 0) return prefix + (probe.readable ? kCantReadSound : kCantReadFile);
  if (!probe.duration_s) return std::nullopt;
  double expected = *probe.duration_s;
  if (max_seconds && *max_seconds != 0.0) expected = std::min(expected, *max_seconds);
  const double got = static_cast<double>(decoded.samples.size()) / SAMPLE_RATE;
  if (got >= expected - DECODE_SHORTFALL_S) return std::nullopt;
  return prefix + "only " + seconds_text(got) + " s of " + seconds_text(expected) + " s of sound could be read";
}

}  // namespace kovtan::speech
