#include "audio/loudness.h"

#include <cmath>
#include <stdexcept>

#include "audio/descriptor_numbers.h"
#include "common/json.h"
#include "common/process.h"
#include "common/pycompat.h"

namespace kovtan::audio {
namespace {

// The number of "(?:^|:|=)<key>=(-?[\d.]+)" in `text`, or nullopt.
std::optional<double> target_field(std::string_view text, std::string_view key) {
  const std::string pattern = std::string(key) + "=";
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
    if (at != 0 && text[at - 1] != ':' && text[at - 1] != '=') continue;
    const std::size_t start = at + pattern.size();
    const std::size_t n = signed_digit_point_run(text, start);
    if (n == 0) continue;
    return decimal_run_value(text.substr(start, n), std::string("loudness ") + std::string(key));
  }
  return std::nullopt;
}

std::string targets_text(const LoudnormTargets& t) {
  return "loudnorm=I=" + shortest(t.i) + ":TP=" + shortest(t.tp) + ":LRA=" + shortest(t.lra);
}

// A report value: loudnorm prints numbers as texts ("-23.54", "-inf"); a JSON number is taken too.
std::optional<double> report_value(const Json& report, const char* key) {
  const auto it = report.find(key);
  if (it == report.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return pycompat::to_float(*it);
  return std::nullopt;
}

}  // namespace

LoudnormTargets _loudnorm_targets(std::string_view descriptor) {
  const std::size_t eq = descriptor.find('=');
  const std::string_view text = eq == std::string_view::npos ? std::string_view() : descriptor.substr(eq + 1);
  LoudnormTargets t;
  t.i = target_field(text, "I").value_or(t.i);
  t.tp = target_field(text, "TP").value_or(t.tp);
  t.lra = target_field(text, "LRA").value_or(t.lra);
  return t;
}

std::optional<LoudnessMeasurement> parse_loudnorm_report(std::string_view stderr_text) {
  const std::size_t start = stderr_text.rfind('{');
  const std::size_t end = stderr_text.rfind('}');
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return std::nullopt;
  Json report;
  try {
    report = json::parse_strict(stderr_text.substr(start, end - start + 1));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  if (!report.is_object()) return std::nullopt;
  LoudnessMeasurement m;
  const std::pair<const char*, double*> fields[] = {{"input_i", &m.input_i},
                                                    {"input_tp", &m.input_tp},
                                                    {"input_lra", &m.input_lra},
                                                    {"input_thresh", &m.input_thresh},
                                                    {"target_offset", &m.target_offset}};
  for (const auto& [key, slot] : fields) {
    const auto value = report_value(report, key);
    if (!value || !std::isfinite(*value)) return std::nullopt;  // silence reports "-inf"
    *slot = *value;
  }
  if (m.input_i < -69.0) return std::nullopt;
  return m;
}

std::optional<LoudnessMeasurement> measure_loudness(const std::vector<std::string>& input_args,
                                                    const std::vector<std::string>& pre_filters,
                                                    std::string_view descriptor) {
  const LoudnormTargets targets = _loudnorm_targets(descriptor);
  std::string chain;
  for (const auto& f : pre_filters) {
    if (f.empty()) continue;
    chain += f + ",";
  }
  chain += targets_text(targets) + ":print_format=json";

  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-nostats"};
  cmd.insert(cmd.end(), input_args.begin(), input_args.end());
  cmd.insert(cmd.end(), {"-vn", "-af", chain, "-f", "null", "-"});
  process::RunResult result;
  try {
    result = process::run(std::move(cmd));
  } catch (const process::LaunchError&) {
    return std::nullopt;  // no ffmpeg: the second pass runs without measurements
  }
  if (result.returncode != 0) return std::nullopt;
  return parse_loudnorm_report(result.err);
}

std::string build_linear_loudnorm(std::string_view descriptor, const std::optional<LoudnessMeasurement>& measured) {
  _loudnorm_targets(descriptor);  // a malformed descriptor fails before ffmpeg is asked anything
  return build_linear_loudnorm(descriptor, measured, ffmpeg_dialect().loudnorm_resample);
}

std::string build_linear_loudnorm(std::string_view descriptor, const std::optional<LoudnessMeasurement>& measured,
                                  LoudnormResample resample) {
  const LoudnormTargets t = _loudnorm_targets(descriptor);
  const std::string from = resample == LoudnormResample::output ? "" : "aresample=192000,";
  const std::string to_48k = ",aresample=48000";
  if (!measured) return from + targets_text(t) + to_48k;
  const LoudnessMeasurement& m = *measured;
  // Linear mode refuses a target range below the measured one, so the range is raised just above it.
  const double wider = m.input_lra + 0.1;
  const double raised = t.lra > wider ? t.lra : wider;
  const double lra = raised < 50.0 ? raised : 50.0;
  return from + "loudnorm=I=" + shortest(t.i) + ":TP=" + shortest(t.tp) + ":LRA=" + fixed(lra, 1) +
         ":measured_I=" + fixed(m.input_i, 2) + ":measured_TP=" + fixed(m.input_tp, 2) +
         ":measured_LRA=" + fixed(m.input_lra, 2) + ":measured_thresh=" + fixed(m.input_thresh, 2) +
         ":offset=" + fixed(m.target_offset, 2) + ":linear=true" + to_48k;
}

}  // namespace kovtan::audio
