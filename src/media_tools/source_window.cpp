#include "media_tools/source_window.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "common/process.h"
#include "media_tools/child_guard.h"
#include "media_tools/child_text.h"
#include "media_tools/frame_pick.h"
#include "media_tools/video_info.h"

namespace kovtan::tools {
namespace {

// How far before the in point the packets are read: the frame on screen there started less than one frame
// earlier, and frames last well under this even at a slide-show rate.
constexpr double kLookBackS = 2.0;
// How far past the in point: a frame starting a hair after it (times rounded to its time base) is the one
// on screen.
constexpr double kLookAheadS = 0.5;
// A frame that starts within this after the in point counts as starting at it: timestamps are rounded to
// their stream's time base, far finer than this.
constexpr double kStartsAtS = 0.001;
// The read ends this much before the range's end: the end, worked out from a moved start, can land a hair
// past the start of the first frame after the range, which a read to the exact end never takes.
constexpr double kEndSlackS = 1e-6;
// The least a moved window reads: a picture that starts after the clip's range still gives its first frame.
constexpr double kMinReadS = 0.001;
// The seek point lies this far before the chosen frame's start, so that rounding never drops that frame.
constexpr double kSeekSlackS = 0.0005;

std::string seconds_arg(double s) { return frame_pick::seconds_expr(s); }

// The container's length in seconds as the shared probe has it; 0 when unknown.
double source_length_s(const std::string& path) {
  const ToolResult probe = get_video_info(path);
  if (!probe.success() || !probe.contains("info") || !probe.at("info").is_object()) return 0.0;
  const Json duration = probe.at("info").value("duration", Json(0.0));
  return duration.is_number() ? duration.get<double>() : 0.0;
}

}  // namespace

bool seeks_exactly(const std::string& format_name) {
  std::stringstream names(format_name);
  std::string name;
  while (std::getline(names, name, ',')) {
    if (name == "mpegts" || name == "mpeg" || name == "mpegtsraw" || name == "vob") return false;
  }
  return true;
}

std::optional<std::vector<double>> probe_frame_starts(const std::string& path, double from_s, double to_s,
                                                      bool from_start) {
  const double origin = probed_start_time_s(path).value_or(0.0);
  const std::string end = seconds_arg(origin + to_s);
  const std::string interval = from_start ? "%" + end : seconds_arg(origin + std::max(0.0, from_s)) + "%" + end;
  std::vector<std::string> args = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", interval,
                                   "-show_entries", "packet=pts_time", "-of", "csv=p=0", path};
  process::RunResult r = process::run(restrict_media_inputs(std::move(args)));
  if (r.returncode != 0) return std::nullopt;
  std::vector<double> starts;
  std::stringstream lines(decode_child_text(r.out));
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == ',' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    try {
      std::size_t used = 0;
      const double t = std::stod(line, &used);
      if (used == line.size() && std::isfinite(t)) starts.push_back(t - origin);
    } catch (const std::exception&) {
      // "N/A": a packet without a presentation time shows no frame of its own
    }
  }
  if (starts.empty()) return std::nullopt;
  std::sort(starts.begin(), starts.end());
  return starts;
}

std::optional<double> typical_frame_rate(const std::string& path, double from_s) {
  const std::optional<std::vector<double>> starts = probe_frame_starts(path, from_s, from_s + 2.0, from_s <= 0);
  if (!starts || starts->size() < 2) return std::nullopt;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < starts->size(); ++i) {
    if ((*starts)[i] > (*starts)[i - 1]) gaps.push_back((*starts)[i] - (*starts)[i - 1]);
  }
  if (gaps.empty()) return std::nullopt;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  const double gap = gaps[gaps.size() / 2];
  return gap > 0 ? std::optional<double>(1.0 / gap) : std::nullopt;
}

SourceWindow source_window(const std::string& path, double in_point_s, double duration_s) {
  SourceWindow plain{.seek_s = in_point_s, .trim_from_s = std::nullopt, .offset_s = 0.0, .read_s = duration_s,
                     .past_end_of_s = std::nullopt};
  // A local file that is not there has no frames to find (ffmpeg's own error names it later).
  const bool url = path.find("://") != std::string::npos;
  std::error_code ec;
  if (!(in_point_s > 0) || (!url && !std::filesystem::exists(path, ec))) return plain;
  const bool exact_seek = seeks_exactly(probed_format_name(path).value_or(""));
  // An in point past the source's end has its last frame on screen: the packets are read before the end.
  const double length_s = source_length_s(path);
  const double look_at = length_s > 0 ? std::min(in_point_s, length_s) : in_point_s;
  const std::optional<std::vector<double>> starts =
      probe_frame_starts(path, look_at - kLookBackS, look_at + kLookAheadS, !exact_seek);
  if (!starts) return plain;
  const std::size_t shown = frame_pick::pick_frame(*starts, in_point_s, kStartsAtS).value_or(0);
  // A frame after the in point (the source's picture starts later) needs no earlier decode: its time stays.
  const double begin = std::max(0.0, std::min(in_point_s, (*starts)[shown]) - kSeekSlackS);
  SourceWindow w;
  w.moved = true;
  if (length_s > 0 && in_point_s >= length_s) w.past_end_of_s = length_s;
  if (exact_seek) {
    w.seek_s = begin;
    w.offset_s = in_point_s - begin;
    // "-t" counts from the first frame the seek keeps, which is the chosen frame.
    const double first_s = std::max((*starts)[shown], begin);
    w.read_s = std::max(in_point_s + duration_s - first_s, kMinReadS) - kEndSlackS;
  } else {
    // Decode from the container's start: times then count from it.
    w.seek_s = 0.0;
    w.trim_from_s = begin;
    w.offset_s = in_point_s;
    w.read_s = in_point_s + duration_s - kEndSlackS;
  }
  return w;
}

}  // namespace kovtan::tools
