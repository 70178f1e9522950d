// The analyze job's verdict, file digest, progress throttle and completion body.
#include "common/digest.h"
#include "common/errors.h"
#include "common/pycompat.h"
#include "engine/cmd_analyze.h"

namespace kovtan::analyze_cmd {
namespace {

constexpr double kDefaultMaxWordlessSoundS = 3.0;
constexpr double kDefaultMinConfidence = 0.85;
constexpr double kDefaultMaxLowConfidenceRatio = 0.1;

// A threshold, read only when its rule needs it: absent gives the default, anything present must be a number.
double threshold(const Json& thresholds, const char* key, double fallback) {
  if (!thresholds.is_object() || !thresholds.contains(key)) return fallback;
  const Json& v = thresholds.at(key);
  std::optional<double> x = v.is_null() || v.is_structured() ? std::nullopt : pycompat::to_float(v);
  if (!x) throw Error(std::string("the threshold ") + key + " is not a number: " + json::dumps(v));
  return *x;
}

// A figure of the result: absent, null or anything reading as false is 0.0.
double figure(const Json& result, const char* key) {
  if (!result.contains(key) || pycompat::reads_as_false(result.at(key))) return 0.0;
  const Json& v = result.at(key);
  std::optional<double> x = v.is_structured() ? std::nullopt : pycompat::to_float(v);
  if (!x) throw Error(std::string("the transcription's ") + key + " is not a number: " + json::dumps(v));
  return *x;
}

}  // namespace

std::string verdict_for(const Json& result, const Json& thresholds) {
  const bool no_words = !result.contains("words") || pycompat::reads_as_false(result.at("words"));
  if (no_words) {
    return figure(result, "sound_s") < threshold(thresholds, "max_wordless_sound_s", kDefaultMaxWordlessSoundS)
               ? "local"
               : "cloud";
  }
  if (figure(result, "confidence") < threshold(thresholds, "min_confidence", kDefaultMinConfidence)) return "cloud";
  if (figure(result, "low_confidence_ratio") >
      threshold(thresholds, "max_low_confidence_ratio", kDefaultMaxLowConfidenceRatio)) {
    return "cloud";
  }
  return "local";
}

std::string _md5_file(const std::string& path) { return digest::md5_file_hex(path); }

std::optional<double> ProgressThrottle::step(double fraction) {
  const double pct = pycompat::py_round(fraction * 100.0, 1);
  if (pct - last_pct_ >= 2.0 || fraction >= 1.0) {
    last_pct_ = pct;
    return pct;
  }
  return std::nullopt;
}

Json analysis_complete_body(const std::string& verdict, const std::string& file_md5, long long file_bytes,
                            const Json& result, double seconds) {
  Json body = Json::object();
  body["verdict"] = verdict;
  body["file_md5"] = file_md5;
  body["file_bytes"] = file_bytes;
  body["has_audio"] = result.at("has_audio").get<bool>();
  body["duration_s"] = result.at("duration_s");
  body["sound_s"] = result.at("sound_s");
  body["confidence"] = result.at("confidence");
  body["low_confidence_ratio"] = result.at("low_confidence_ratio");
  body["words"] = verdict == "local" ? result.at("words") : Json::array();
  body["seconds"] = pycompat::py_round(seconds, 2);
  return body;
}

}  // namespace kovtan::analyze_cmd
