#include "audio/effect_builders.h"

#include <cmath>
#include <stdexcept>

#include "audio/descriptor_numbers.h"
#include "common/pycompat.h"

namespace kovtan::audio {
namespace {

double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

double loudness_target_lufs(std::string_view name) {
  for (const auto& target : LOUDNESS_TARGETS) {
    if (target.name == name) return target.lufs;
  }
  return LOUDNESS_TARGETS.back().lufs;
}

std::string build_compressor_filter(double threshold_db, double ratio, double attack_ms, double release_ms,
                                    double makeup_db) {
  threshold_db = clamp_hi_first(threshold_db, -60.0, 0.0);
  ratio = clamp_hi_first(ratio, 1.0, 20.0);
  attack_ms = clamp_hi_first(attack_ms, 1.0, 2000.0);
  release_ms = clamp_hi_first(release_ms, 1.0, 2000.0);
  makeup_db = clamp_hi_first(makeup_db, -24.0, 24.0);
  const double positive_makeup_db = makeup_db > 0.0 ? makeup_db : 0.0;
  std::string text = "acompressor=threshold=" + fixed(db_to_linear(threshold_db), 6) + ":ratio=" + fixed(ratio, 2) +
                     ":attack=" + fixed(attack_ms, 1) + ":release=" + fixed(release_ms, 1) +
                     ":makeup=" + fixed(db_to_linear(positive_makeup_db), 4);
  // A cut cannot be expressed by the compressor's makeup (at least 1), so it follows as a volume filter.
  if (makeup_db < 0.0) text += ",volume=" + fixed(db_to_linear(makeup_db), 4);
  return text;
}

std::string build_limiter_filter(double ceiling_db) {
  return "alimiter=limit=" + fixed(db_to_linear(clamp_hi_first(ceiling_db, -12.0, 0.0)), 6);
}

double _gain_pct_to_db(double pct) {
  pct = clamp_hi_first(pct, 0.0, 1.0);
  if (pct <= 0.0) return -60.0;  // only true silence reaches the level the reverb graph reads as "off"
  const double db = 20.0 * std::log10(pct);
  return db > -30.0 ? db : -30.0;
}

std::string build_reverb_filter(double room_size, double damping, double wet_level, double dry_level) {
  room_size = clamp_hi_first(room_size, 0.0, 1.0);
  damping = clamp_hi_first(damping, 0.0, 1.0);
  wet_level = clamp_hi_first(wet_level, 0.0, 1.0);
  dry_level = clamp_hi_first(dry_level, 0.0, 1.0);
  return "afreeverb=room_size=" + fixed(room_size * 100.0, 1) + ":damping=" + fixed(damping * 100.0, 1) +
         ":wet_gain=" + fixed(_gain_pct_to_db(wet_level), 2) + ":dry_gain=" + fixed(_gain_pct_to_db(dry_level), 2);
}

std::string build_delay_filter(double delay_ms, double feedback, double mix) {
  delay_ms = clamp_hi_first(delay_ms, 20.0, 2000.0);
  feedback = clamp_hi_first(feedback, 0.0, 0.95);
  mix = clamp_hi_first(mix, 0.0, 1.0);
  const double in_gain = 0.8;
  const double out_gain = mix > 0.05 ? mix : 0.05;  // a silent echo would be no effect at all
  return "aecho=" + fixed(in_gain, 2) + ":" + fixed(out_gain, 2) + ":" + fixed(delay_ms, 0) + ":" +
         fixed(feedback, 2);
}

std::string build_noise_reduction_track_filter(double strength) {
  const double s = clamp_hi_first(strength, 0.0, 1.0);
  const double reduction_db = 6.0 + 24.0 * s;
  const double floor_db = -50.0 + 15.0 * s;
  const double highpass_hz = 60.0 + 30.0 * s;
  return "highpass=f=" + fixed(highpass_hz, 0) + ",afftdn=nr=" + fixed(reduction_db, 1) +
         ":nf=" + fixed(floor_db, 1) + ":tn=1";
}

std::string build_loudness_filter(const std::optional<std::string>& target, const Json& target_lufs) {
  double level = 0.0;
  if (!target_lufs.is_null()) {
    const auto value = pycompat::to_float(target_lufs);
    if (!value) {
      throw std::invalid_argument("could not convert the loudness target " + json::dumps(target_lufs) +
                                  " to a number");
    }
    level = *value;
  } else {
    level = loudness_target_lufs(target ? std::string_view(*target) : std::string_view("default"));
  }
  level = clamp_hi_first(level, -70.0, -5.0);
  // Quiet targets (broadcast) leave more headroom below full scale than loud streaming targets.
  const char* true_peak = level <= -20.0 ? "-1.0" : "-1.5";
  return "loudnorm=I=" + fixed(level, 1) + ":TP=" + true_peak + ":LRA=11";
}

}  // namespace kovtan::audio
