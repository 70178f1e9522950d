// Two-pass loudness normalisation. The first pass runs ffmpeg over the audio with a reporting loudnorm and
// the null muxer and reads the JSON report from its standard error; the second pass is a linear loudnorm fed
// with those measurements (or a dynamic one without them), resampled to 48 kHz.
// Thread-safety: any thread. measure_loudness starts its ffmpeg through the process-wide launcher (a job's
// tracking launcher kills it on abort) and blocks until it ends; the others are pure but for the
// once-per-process question of ffmpeg_dialect.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ffmpeg_dialect.h"

namespace kovtan::audio {

// loudnorm's first-pass report; every value finite and input_i not below -69 (quieter is near silence).
struct LoudnessMeasurement {
  double input_i = 0.0;       // LUFS
  double input_tp = 0.0;      // dBTP
  double input_lra = 0.0;     // LU
  double input_thresh = 0.0;  // LUFS
  double target_offset = 0.0; // LU

  bool operator==(const LoudnessMeasurement&) const = default;
};

struct LoudnormTargets {
  double i = -14.0;
  double tp = -1.5;
  double lra = 11.0;

  bool operator==(const LoudnormTargets&) const = default;
};

// I, TP and LRA of a descriptor's text after its first "=" (each key at the start, after ":" or "="),
// defaulting to -14.0, -1.5 and 11.0. Throws std::invalid_argument for a malformed number ("I=-1.2.3").
LoudnormTargets _loudnorm_targets(std::string_view descriptor);

// Runs `ffmpeg -hide_banner -nostats <input_args> -vn -af <pre_filters…,loudnorm=…:print_format=json> -f null
// -` and returns the report, or nullopt when ffmpeg cannot start or fails, the report is missing or invalid,
// a value is not finite, or the input is near silence. Throws std::invalid_argument for a malformed
// descriptor (before anything runs).
std::optional<LoudnessMeasurement> measure_loudness(const std::vector<std::string>& input_args,
                                                    const std::vector<std::string>& pre_filters,
                                                    std::string_view descriptor);

// The measurement in loudnorm's stderr text: the last "{" … last "}" as a JSON object with the five values
// (numbers or texts holding numbers). nullopt under the same rules as measure_loudness.
std::optional<LoudnessMeasurement> parse_loudnorm_report(std::string_view stderr_text);

// The second-pass filter: "loudnorm=I=…:TP=…:LRA=…[:measured_…:offset=…:linear=true],aresample=48000", with
// "aresample=192000," in front where the installed ffmpeg needs it (ffmpeg_dialect.h) or `resample` says so.
std::string build_linear_loudnorm(std::string_view descriptor, const std::optional<LoudnessMeasurement>& measured);
std::string build_linear_loudnorm(std::string_view descriptor, const std::optional<LoudnessMeasurement>& measured,
                                  LoudnormResample resample);

}  // namespace kovtan::audio
