#include "media_tools/frame_pick.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kovtan::frame_pick {
namespace {

bool usable(double v) { return v > 0 && std::isfinite(v); }

}  // namespace

double reach_s(double source_frame_s, double output_fps, double speed) {
  const bool frame_ok = usable(source_frame_s);
  const bool output_ok = usable(output_fps) && usable(speed);
  const double output_span_s = output_ok ? speed / output_fps : 0.0;
  if (frame_ok && output_ok) return 0.5 * std::min(source_frame_s, output_span_s);
  if (output_ok) return 0.5 * output_span_s;
  if (frame_ok) return 0.5 * source_frame_s;
  return 0.0;
}

std::optional<std::size_t> pick_frame(const std::vector<double>& starts_s, double source_time_s, double reach) {
  if (starts_s.empty()) return std::nullopt;
  const double limit = source_time_s + reach - kTieSeconds;
  // The first start past the limit; the frame before it is the one on screen.
  const auto after = std::upper_bound(starts_s.begin(), starts_s.end(), limit);
  if (after == starts_s.begin()) return 0;
  return static_cast<std::size_t>(after - starts_s.begin() - 1);
}

long long pick_frame_at_rate(double source_fps, double source_time_s, double reach, double first_start_s) {
  if (!usable(source_fps)) return 0;
  const double frames = (source_time_s + reach - kTieSeconds - first_start_s) * source_fps;
  return std::max(0LL, static_cast<long long>(std::floor(frames)));
}

long long pick_for_output_frame(long long k, double in_point_s, double source_fps, double output_fps, double speed) {
  const double source_time_s = in_point_s + static_cast<double>(k) * speed / output_fps;
  const double reach = reach_s(usable(source_fps) ? 1.0 / source_fps : 0.0, output_fps, speed);
  return pick_frame_at_rate(source_fps, source_time_s, reach);
}

double pick_shift_s(double reach_out_s, double grid_delay_s) {
  return grid_delay_s + std::max(0.0, reach_out_s - kTieSeconds);
}

std::string seconds_expr(double s) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  return text == "-0" ? "0" : text;
}

std::string pick_filters(double reach_out_s, const std::string& rate, double grid_delay_s) {
  return "settb=AVTB,setpts=PTS-(" + seconds_expr(pick_shift_s(reach_out_s, grid_delay_s)) + ")/TB,fps=" + rate +
         ":start_time=0:round=up";
}

}  // namespace kovtan::frame_pick
