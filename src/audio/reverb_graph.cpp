#include "audio/reverb_graph.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <optional>

#include "audio/descriptor_numbers.h"

namespace kovtan::audio {
namespace {

struct ReverbNumbers {
  double room_size, damping, wet_gain_db, dry_gain_db;
};

// "room_size=([\d.]+):damping=([\d.]+):wet_gain=(-?[\d.]+):dry_gain=(-?[\d.]+)" searched anywhere. The runs
// cannot contain ":", so the first place where the whole pattern fits is found without backtracking.
std::optional<std::array<std::string_view, 4>> find_reverb_fields(std::string_view text) {
  static constexpr std::array<std::string_view, 4> keys = {"room_size=", ":damping=", ":wet_gain=", ":dry_gain="};
  for (std::size_t at = text.find(keys[0]); at != std::string_view::npos; at = text.find(keys[0], at + 1)) {
    std::array<std::string_view, 4> runs;
    std::size_t pos = at;
    bool whole = true;
    for (std::size_t k = 0; k < keys.size() && whole; ++k) {
      if (text.substr(pos, keys[k].size()) != keys[k]) {
        whole = false;
        break;
      }
      pos += keys[k].size();
      const std::size_t n = k < 2 ? digit_point_run(text, pos) : signed_digit_point_run(text, pos);
      if (n == 0) whole = false;
      runs[k] = text.substr(pos, n);
      pos += n;
    }
    if (whole) return runs;
  }
  return std::nullopt;
}

ReverbNumbers reverb_numbers(std::string_view descriptor) {
  const auto runs = find_reverb_fields(descriptor);
  if (!runs) return {50.0, 50.0, -10.46, -1.94};  // the default reverb descriptor's numbers
  return {decimal_run_value((*runs)[0], "room_size"), decimal_run_value((*runs)[1], "damping"),
          decimal_run_value((*runs)[2], "wet_gain"), decimal_run_value((*runs)[3], "dry_gain")};
}

// -59 dB and below count as switched off rather than as a faint branch.
double branch_weight(double gain_db) { return gain_db <= -59.0 ? 0.0 : std::pow(10.0, gain_db / 20.0); }

bool is_word_code_point(UChar32 c) {
  if (c == '_') return true;
  const int8_t type = u_charType(c);
  if (type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
      type == U_MODIFIER_LETTER || type == U_OTHER_LETTER) {
    return true;
  }
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

std::string label_text(std::string_view uid) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(uid.data());
  const auto length = static_cast<int32_t>(uid.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_word_code_point(c)) out.append(uid.substr(start, i - start));
  }
  return out;
}

std::string build_reverb_graph(std::string_view descriptor, std::string_view uid) {
  return build_reverb_graph(descriptor, uid, ffmpeg_dialect().afir_norm);
}

std::string build_reverb_graph(std::string_view descriptor, std::string_view uid, AfirNorm norm) {
  const ReverbNumbers n = reverb_numbers(descriptor);
  const double room = clamp_hi_first(n.room_size / 100.0, 0.0, 1.0);
  const double damp = clamp_hi_first(n.damping / 100.0, 0.0, 1.0);
  const double wet = branch_weight(n.wet_gain_db);
  const double dry = branch_weight(n.dry_gain_db);
  // Bigger rooms ring longer and reflect later; damping only darkens the tail.
  const double rt60 = 0.4 + 2.6 * room;
  const double predelay = 0.005 + 0.025 * room;
  const double cutoff = 16000.0 - 13000.0 * damp;

  const std::string u = label_text(uid);
  const std::string p = fixed(predelay, 4);
  const std::string t = fixed(rt60, 3);
  const bool designed = norm == AfirNorm::irnorm;
  const char* afir = designed ? "afir=irnorm=2" : "afir=gtype=gn";
  // The older afir never runs past its input but can lag behind at the end, and amix's duration=first would
  // then drop the end of the dry branch; waiting for the longer input keeps it and adds nothing.
  const char* duration = designed ? "first" : "longest";
  // 6.9078 = ln 1000: the noise has decayed by 60 dB after rt60 seconds.
  return "asplit=2[rvd" + u + "][rvw" + u + "];aevalsrc=exprs='if(lt(t," + p + "),0,(random(0)*2-1)*exp(-6.9078*(t-" +
         p + ")/" + t + "))':s=48000:d=" + fixed(predelay + rt60, 3) + ",lowpass=f=" + fixed(cutoff, 0) + "[rvi" +
         u + "];[rvw" + u + "][rvi" + u + "]" + afir + "[rvo" + u + "];[rvd" + u + "][rvo" + u +
         "]amix=inputs=2:duration=" + duration + ":normalize=0:weights='" + fixed(dry, 4) + " " + fixed(wet, 4) + "'";
}

}  // namespace kovtan::audio
