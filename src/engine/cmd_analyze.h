// The analyze job: the user's own copy of an asset transcribed on this computer, the verdict whether that
// transcript is good enough ("local") or the service should transcribe the file itself ("cloud"), and the
// analysis-complete post. The driver itself is engine_main::cmd_analyze; here are its pieces that stand on
// their own: the verdict, the file digest, the progress throttle and the completion body.
// Thread-safety: pure functions and plain values.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kovtan::analyze_cmd {

inline constexpr const char* ENDED = "This analysis was cancelled or has expired";
inline constexpr const char* OFFLINE = "Analyzing on this computer needs an internet connection";
inline constexpr const char* LOST_CONNECTION =
    "Lost connection to Kovtan \u2014 analyzing on this computer needs an internet connection";
inline constexpr double DEFAULT_MAX_DURATION_S = 7200.0;

// "local" or "cloud" for a transcription result (its JSON form) under the job's thresholds
// (max_wordless_sound_s 3.0, min_confidence 0.85, max_low_confidence_ratio 0.1 by default). No words: local
// while the sound lasts less than max_wordless_sound_s. Words: cloud below min_confidence or above
// max_low_confidence_ratio. A threshold is read only when its rule is reached; one that is no number (null,
// a text that holds none, a list, an object) throws kovtan::Error, as does a result figure given as a text
// that holds no number. Absent or null figures read as 0.
std::string verdict_for(const Json& result, const Json& thresholds);

// MD5 of the file's bytes as 32 lower-case hex digits, read in 1 MiB pieces. Throws kovtan::Error when the
// file cannot be opened or read.
std::string _md5_file(const std::string& path);

// Which progress events a transcription's fractions produce: the percent rounded to one decimal, emitted
// when it has risen by at least 2 points since the last event (the first once it reaches 1.0) and always
// at the end (fraction 1).
class ProgressThrottle {
 public:
  std::optional<double> step(double fraction);

 private:
  double last_pct_ = -1.0;
};

// The analysis-complete body: verdict, file_md5, file_bytes, has_audio, duration_s, sound_s, confidence,
// low_confidence_ratio, words (the result's words only for "local"), seconds (rounded to 2 decimals).
Json analysis_complete_body(const std::string& verdict, const std::string& file_md5, long long file_bytes,
                            const Json& result, double seconds);

}  // namespace kovtan::analyze_cmd
