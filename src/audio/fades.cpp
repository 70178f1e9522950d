#include "audio/fades.h"

#include <stdexcept>

#include "audio/descriptor_numbers.h"
#include "audio/effect_entries.h"
#include "common/json_text.h"
#include "common/pycompat.h"

namespace kovtan::audio {
namespace {

std::optional<std::string_view> ffmpeg_curve_of(std::string_view curve) {
  for (const auto& c : FADE_CURVES) {
    if (c.name == curve) return c.ffmpeg;
  }
  return std::nullopt;
}

double positive_or_zero(std::optional<double> seconds) { return seconds && *seconds > 0.0 ? *seconds : 0.0; }

// A params value as a number of seconds: false-like values are 0.0, numeric texts are read.
double seconds_param(const Json& params, const char* key) {
  if (!params.contains(key) || pycompat::reads_as_false(params[key])) return 0.0;
  const Json& value = params[key];
  if (value.is_array() || value.is_object()) {
    throw std::invalid_argument(std::string("fade parameter ") + key + " is not a number");
  }
  const auto number = pycompat::to_float(value);
  if (!number) {
    throw std::invalid_argument(std::string("could not convert fade parameter ") + key + " " + json::dumps(value) +
                                " to a number");
  }
  return *number;
}

// The length captured by "<key>st=[\d.]+:d=([\d.]+)" at the first place it fits, or 0.0.
double fade_length_in_text(std::string_view text, std::string_view key) {
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t pos = at + key.size();
    const std::size_t start_run = digit_point_run(text, pos);
    if (start_run == 0) continue;
    pos += start_run;
    if (text.substr(pos, 3) != ":d=") continue;
    pos += 3;
    const std::size_t length_run = digit_point_run(text, pos);
    if (length_run == 0) continue;
    return decimal_run_value(text.substr(pos, length_run), "fade length");
  }
  return 0.0;
}

// Seconds to the microsecond, afade's own resolution (finer than one sample at any usual rate), with at
// least three decimals: "0.500", "1.666667", "0.0004". "0.000" when it rounds to nothing.
std::string seconds_text(double seconds) {
  std::string text = fixed(seconds, 6);
  while (text.size() > 3 && text.back() == '0' && text[text.size() - 4] != '.') text.pop_back();
  return text;
}

// afade reads a length of 0 as "not given" and fades over its default of 44100 samples instead: a fade
// that rounds to no length is no fade.
bool has_length(double seconds) { return seconds_text(seconds) != "0.000"; }

bool is_fade_entry(const Json& element) {
  return element.is_object() && element.contains("kind") && element["kind"] == "audio" && element.contains("tag") &&
         element["tag"] == EFFECT_KIND_FADE;
}

}  // namespace

std::optional<std::string> build_fade_filter(std::optional<double> fade_in_s, std::optional<double> fade_out_s,
                                             std::optional<double> clip_duration_s, std::string_view curve) {
  double fi = positive_or_zero(fade_in_s);
  double fo = positive_or_zero(fade_out_s);
  const bool has_duration = clip_duration_s && *clip_duration_s > 0.0;
  if (has_duration && fi + fo > *clip_duration_s) {
    // Fades longer than the clip keep their proportion and together fill it exactly.
    const double scale = *clip_duration_s / (fi + fo);
    fi *= scale;
    fo *= scale;
  }
  const std::string c(ffmpeg_curve_of(curve).value_or("tri"));
  std::string text;
  if (has_length(fi)) text = "afade=t=in:st=0:d=" + seconds_text(fi) + ":curve=" + c;
  if (has_length(fo) && has_duration) {
    const double start = *clip_duration_s - fo > 0.0 ? *clip_duration_s - fo : 0.0;
    if (!text.empty()) text += ",";
    text += "afade=t=out:st=" + seconds_text(start) + ":d=" + seconds_text(fo) + ":curve=" + c;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<Json> fade_effect_entry(std::optional<double> fade_in_s, std::optional<double> fade_out_s,
                                      std::optional<double> clip_duration_s, std::string_view curve) {
  const double fi = positive_or_zero(fade_in_s);
  const double fo = positive_or_zero(fade_out_s);
  const std::string name(ffmpeg_curve_of(curve) ? curve : std::string_view("linear"));
  if (fi <= 0.0 && fo <= 0.0) return std::nullopt;
  const auto filter = build_fade_filter(fi, fo, clip_duration_s, name);
  Json entry = Json::object();
  entry["kind"] = "audio";
  entry["tag"] = EFFECT_KIND_FADE;
  entry["filter"] = filter && !filter->empty() ? *filter : std::string("anull");
  Json params = Json::object();
  params["fade_in_s"] = pycompat::py_round(fi, 3);
  params["fade_out_s"] = pycompat::py_round(fo, 3);
  params["curve"] = name;
  entry["params"] = std::move(params);
  return entry;
}

FadeParams fade_params_of(const Json& entry) {
  const Json* params = nullptr;
  if (entry.is_object() && entry.contains("params") && entry["params"].is_object()) params = &entry["params"];
  if (params && !params->empty()) {
    FadeParams out;
    out.fade_in_s = seconds_param(*params, "fade_in_s");
    out.fade_out_s = seconds_param(*params, "fade_out_s");
    const bool has_curve = params->contains("curve") && !pycompat::reads_as_false((*params)["curve"]);
    out.curve = has_curve ? json_text::value_text((*params)["curve"]) : "linear";
    return out;
  }
  std::string filter;
  if (entry.is_object() && entry.contains("filter") && !pycompat::reads_as_false(entry["filter"])) {
    if (!entry["filter"].is_string()) throw std::invalid_argument("a fade entry's filter is not text");
    filter = entry["filter"].get<std::string>();
  }
  return FadeParams{fade_length_in_text(filter, "t=in:st="), fade_length_in_text(filter, "t=out:st="), "linear"};
}

std::vector<Json> split_fade_effects(const Json& effects, long long pieces) {
  std::vector<Json> lists;
  for (long long i = 0; i < pieces; ++i) {
    Json out = Json::array();
    if (effects.is_array()) {
      for (const Json& element : effects) {
        if (!is_fade_entry(element)) {
          out.push_back(element);
          continue;
        }
        const FadeParams fade = fade_params_of(element);
        const double fi = i == 0 ? fade.fade_in_s : 0.0;
        const double fo = i == pieces - 1 ? fade.fade_out_s : 0.0;
        if (fi <= 0.0 && fo <= 0.0) continue;
        // Made without a duration: the piece's own length places the fade-out when it is planned.
        if (auto rebuilt = fade_effect_entry(fi, fo, std::nullopt, fade.curve)) out.push_back(std::move(*rebuilt));
      }
    }
    lists.push_back(std::move(out));
  }
  return lists;
}

}  // namespace kovtan::audio
