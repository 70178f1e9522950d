#include "render/eq_automation.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "common/errors.h"
#include "common/pycompat.h"
#include "render/arg_text.h"
#include "render/concat_list.h"
#include "render/track_submix.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

// Times closer than this are one time.
constexpr double kTimeEps = 1e-09;

// Each piece is one ffmpeg run; a duration that asks for more (about eleven hours at 0.4 s) is refused
// rather than left to run for days.
constexpr double kMaxPieces = 100000.0;

struct Piece {
  double start;
  double end;
  std::string chain;
};

std::string quoted_label(const std::string& label) { return "'" + label + "'"; }

std::vector<EqAutomationPoint> points_of(const Json& eq_automation, const std::string& label) {
  if (!eq_automation.is_array()) {
    throw RenderError("EQ automation of track submix " + quoted_label(label) + " is not a list of points.");
  }
  std::vector<EqAutomationPoint> points;
  for (std::size_t i = 0; i < eq_automation.size(); ++i) {
    try {
      points.push_back(EqAutomationPoint::from_json(eq_automation[i]));
    } catch (const std::invalid_argument& e) {
      throw RenderError("EQ automation point " + std::to_string(i + 1) + " of track submix " + quoted_label(label) +
                        " cannot be used: " + e.what());
    }
  }
  return points;
}

// 0, the duration and every point time inside [0, duration], once each, ascending. Times below 0 would cut
// pieces before the submix starts and lengthen the track, so they cut nothing.
std::vector<double> boundaries_of(const std::vector<EqAutomationPoint>& points, double duration_s) {
  std::vector<double> times{0.0, duration_s};
  for (const auto& p : points) {
    if (p.t_s >= 0.0 && p.t_s <= duration_s) times.push_back(p.t_s);
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  times.erase(std::remove_if(times.begin(), times.end(), [&](double t) { return t > duration_s + kTimeEps; }),
              times.end());
  return times;
}

std::vector<Piece> pieces_of(const std::vector<EqAutomationPoint>& points, double duration_s, double sub_segment_s,
                             const std::string& label) {
  const auto bounds = boundaries_of(points, duration_s);
  double total = 0.0;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    if (bounds[b + 1] - bounds[b] > kTimeEps) total += std::max(1.0, std::ceil((bounds[b + 1] - bounds[b]) / sub_segment_s));
  }
  if (!(total <= kMaxPieces)) {
    throw RenderError("EQ automation of track submix " + quoted_label(label) + " would need " +
                      pycompat::format_g(total) + " pieces, more than the " + pycompat::format_g(kMaxPieces) +
                      " allowed.");
  }
  std::vector<Piece> pieces;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    const double a = bounds[b];
    const double z = bounds[b + 1];
    if (z - a <= kTimeEps) continue;
    const auto n = static_cast<long long>(std::max(1.0, std::ceil((z - a) / sub_segment_s)));
    const double step = (z - a) / static_cast<double>(n);
    for (long long k = 0; k < n; ++k) {
      const double start = a + static_cast<double>(k) * step;
      const double end = std::min(z, start + step);
      pieces.push_back(Piece{start, end, ""});
    }
  }
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    Piece& piece = pieces[j];
    try {
      piece.chain = audio::build_eq_filter_from_bands(_eq_bands_at(points, (piece.start + piece.end) / 2.0));
    } catch (const std::invalid_argument& e) {
      throw RenderError("EQ automation of track submix " + quoted_label(label) + " has bands that cannot be used: " +
                        e.what());
    }
  }
  return pieces;
}

}  // namespace

EqAutomationPoint EqAutomationPoint::from_json(const Json& point) {
  if (!point.is_object()) throw std::invalid_argument("a point must be a map, not " + point.dump());
  if (!point.contains("t_s") || !point["t_s"].is_number() || !std::isfinite(point["t_s"].get<double>())) {
    throw std::invalid_argument("its 't_s' is not a number of seconds");
  }
  EqAutomationPoint out{.t_s = point["t_s"].get<double>()};
  if (point.contains("bands") && !point["bands"].is_null()) {
    if (!point["bands"].is_array()) throw std::invalid_argument("its 'bands' is not a list");
    out.bands = point["bands"];
  }
  return out;
}

const Json& _eq_bands_at(const std::vector<EqAutomationPoint>& eq_automation, double t_s) {
  if (eq_automation.empty()) throw std::invalid_argument("EQ automation needs at least one point");
  const EqAutomationPoint* chosen = &eq_automation.front();
  for (const auto& point : eq_automation) {
    if (point.t_s <= t_s + kTimeEps) chosen = &point;
  }
  return chosen->bands;
}

std::string _render_eq_automated_track_submix(const std::string& track_submix_path, const Json& eq_automation,
                                              double track_duration_s, const std::string& temp_dir,
                                              const std::string& label, double sub_segment_s) {
  if (!(sub_segment_s > 0.0) || !std::isfinite(sub_segment_s)) {
    throw std::invalid_argument("the EQ piece length must be a positive number of seconds");
  }
  const auto points = points_of(eq_automation, label);
  if (points.empty()) {
    throw RenderError("EQ automation of track submix " + quoted_label(label) + " has no points.");
  }
  if (!std::isfinite(track_duration_s)) {
    throw RenderError("EQ automation of track submix " + quoted_label(label) + " needs a finite track length.");
  }
  const auto pieces = pieces_of(points, track_duration_s, sub_segment_s, label);
  const fs::path dir(temp_dir);
  const std::string result_path = (dir / (label + "_eq_automated.aac")).string();
  const std::string join_failure = "EQ-automated concat failed for track submix " + quoted_label(label) + ": ";
  if (pieces.empty()) throw RenderError(join_failure + "the track has no length to equalise.");

  const std::string source = (dir / (label + "_eq_source.wav")).string();
  _run_audio_ffmpeg({"ffmpeg", "-y", "-i", track_submix_path, "-vn", "-c:a", "pcm_f32le", source}, source,
               "EQ-automated source decode failed for track submix " + quoted_label(label) + ": ");

  std::vector<std::string> piece_paths;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    const Piece& piece = pieces[j];
    const std::string path = (dir / (label + "_eq_sub_" + std::to_string(j) + ".wav")).string();
    Args cmd{"ffmpeg", "-y", "-ss", pycompat::py_float_str(piece.start), "-t",
             pycompat::py_float_str(piece.end - piece.start), "-i", source};
    if (!piece.chain.empty()) append(cmd, {"-af", piece.chain});
    append(cmd, {"-vn", "-c:a", "pcm_f32le", path});
    _run_audio_ffmpeg(cmd, path,
                 "EQ-automated sub-segment " + std::to_string(j) + " failed for track submix " + quoted_label(label) +
                     ": ");
    piece_paths.push_back(path);
  }

  const std::string list_path = (dir / (label + "_eq_concat.txt")).string();
  const auto list = concat_list_text(piece_paths);
  if (!list) throw RenderError(join_failure + "the work folder's path holds a line break.");
  if (!write_list_file(list_path, *list)) throw RenderError(join_failure + "the piece list could not be written.");
  _run_audio_ffmpeg({"ffmpeg", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0", "-i", list_path, "-vn", "-c:a",
                "aac", "-f", "mp4", result_path},
               result_path, join_failure);
  return result_path;
}

}  // namespace kovtan::timeline_render
