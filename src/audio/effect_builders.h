// Descriptor builders: a few numbers in, the text of one ffmpeg audio filter (or a short chain) out. Every
// parameter is clamped upper bound first (NaN becomes the upper bound) and printed with a fixed number of
// decimals, so equal settings always give byte-equal texts. The reverb descriptor is this engine's own
// notation, read back by build_reverb_graph (reverb_graph.h).
// Thread-safety: pure functions over constant tables; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::audio {

struct LoudnessTarget {
  std::string_view name;
  double lufs;
};

// Integrated loudness targets by delivery target; "default" stands for every unknown name.
inline constexpr std::array<LoudnessTarget, 7> LOUDNESS_TARGETS = {{
    {"youtube", -14.0},
    {"instagram", -14.0},
    {"tiktok", -14.0},
    {"spotify", -14.0},
    {"podcast", -16.0},
    {"broadcast_tv", -23.0},
    {"default", -14.0},
}};

// The target of exactly `name` (case-sensitive), else the "default" one.
double loudness_target_lufs(std::string_view name);

// "acompressor=threshold=…:ratio=…:attack=…:release=…:makeup=…", plus ",volume=…" for a negative makeup
// (the compressor's own makeup cannot go below 1).
std::string build_compressor_filter(double threshold_db = -18.0, double ratio = 4.0, double attack_ms = 20.0,
                                    double release_ms = 250.0, double makeup_db = 0.0);

// "alimiter=limit=" and the ceiling (clamped to -12..0 dB) as a linear gain with 6 decimals.
std::string build_limiter_filter(double ceiling_db = -1.0);

// A 0..1 level in dB: exactly -60.0 for silence, every other level floored at -30.0.
double _gain_pct_to_db(double pct);

// The reverb descriptor "afreeverb=room_size=…:damping=…:wet_gain=…:dry_gain=…" (all inputs 0..1).
std::string build_reverb_filter(double room_size = 0.5, double damping = 0.5, double wet_level = 0.3,
                                double dry_level = 0.8);

// "aecho=0.80:<out gain>:<delay ms>:<decay>", the output gain never below 0.05.
std::string build_delay_filter(double delay_ms = 350.0, double feedback = 0.35, double mix = 0.35);

// "highpass=f=…,afftdn=nr=…:nf=…:tn=1" for a 0..1 strength.
std::string build_noise_reduction_track_filter(double strength = 0.5);

// "loudnorm=I=…:TP=…:LRA=11" for `target_lufs` (a number, a text holding a decimal number, or null for the
// level of `target`). Throws std::invalid_argument when `target_lufs` cannot be read as a number.
std::string build_loudness_filter(const std::optional<std::string>& target = std::string("youtube"),
                                  const Json& target_lufs = nullptr);

}  // namespace kovtan::audio
