// The cutout render loop: a time range of a source video becomes a VP9 WebM with alpha in which the person is
// kept and everything else is transparent. A decoder child writes the range as raw RGBA frames at the output
// size and rate; the calling thread reads one frame at a time, writes the segmenter's person mask into its
// alpha channel (only inside a crop around the seed box when there is one) and hands it to a writer thread
// that feeds an encoder child.
// Both children start through the process-wide launcher, so a job's abort kills them and ends the loop.
// Thread-safety: one call per segmenter at a time; on_progress and the segmenter run on the calling thread.
// Background threads drain the children's standard error; one more writes to the encoder.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cutout/person_segmenter.h"

namespace kovtan::cutout {

struct CutoutResult {
  bool success = false;
  std::optional<std::string> error;  // none on success
  long long frame_count = 0;         // frames written to the encoder
  bool operator==(const CutoutResult&) const = default;
};

// (x0, y0, x1, y1): left, top, right, bottom in pixels of the output frame.
using SeedBox = std::array<double, 4>;

// Columns cx0..cx1-1 and rows cy0..cy1-1 of the output frame.
struct Crop {
  int cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
  bool operator==(const Crop&) const = default;
};

// The part of each frame that is segmented: the seed box with each side raised to at least 40 px, grown 1.75
// times about its centre, truncated and clamped to the frame; none when that leaves fewer than 8 columns or
// rows (whole frames are segmented then, as without a seed box).
std::optional<Crop> _crop_for(const SeedBox& seed_box_px, int width, int height);

// max(1, duration × fps rounded half to even): the frame total the progress fraction is measured against.
long long _total_frames(double duration_s, double fps);

// How the decoder reads the source's picture, from the shared probe (media_tools/video_info.h).
struct DecodePlan {
  // An input seek to the key frame at or before this time (whole microseconds, never after the in point),
  // with every frame from there kept; none for a source whose seeks cannot be trusted (no index: MPEG-TS
  // and the like), which is read from its start.
  std::optional<double> seek_s;
  std::string conform;          // the filters to progressive BT.709 SDR (picture_conform_text); "" for none
  double source_frame_s = 0.0;  // one frame at the source's stated rate; 0 when it states none
  long long frames = 1;         // the range's output frames (_total_frames)
  bool operator==(const DecodePlan&) const = default;
};

// The plan for cutting [in_point_s, out_point_s) of `source_path` at `fps`, or the failure in the user's
// words after "no frames decoded from source: ": "Couldn't read this video" when the probe fails, "This file
// has no video" when it finds no picture.
struct PlanOrFailure {
  std::optional<DecodePlan> plan;
  std::string failure;
};
PlanOrFailure _decode_plan(const std::string& source_path, double in_point_s, double out_point_s, double fps);

// The children's argument lists. The decoder shows output frame k (at in_point_s + k / fps on the source's
// clock, counted from the file's start) as the render does (media_tools/frame_pick.h), conformed, then
// scaled to width x height, `plan.frames` of them.
std::vector<std::string> _decoder_command(const std::string& source_path, double in_point_s, int width, int height,
                                          double fps, const DecodePlan& plan);
std::vector<std::string> _encoder_command(int width, int height, double fps, const std::string& output_path);

// What a failure message quotes of a child's standard error: the bytes decoded as UTF-8 (each ill-formed
// sequence one U+FFFD), cut to the last 1500 characters.
std::string _stderr_tail(std::string_view bytes);

// How long the source's video runs by its probe: the first video stream's duration, else its frame count
// over its average rate, else its DURATION tag (Matroska), else the container's duration; nullopt when
// ffprobe fails or gives none of them. Throws TimeoutError when ffprobe takes over 30 s.
std::optional<double> _video_seconds(const std::string& source_path);

// Outcomes, each in the user's words (ffmpeg's own text, which names paths of this computer, goes to the
// log on standard error): "person segmentation model unavailable" (no segmenter given and none installed;
// no child started); "no frames decoded from source: " + _decode_plan's failure (no child started);
// "cutout encode failed: Couldn't write the cutout" (the encoder's exit status not 0 or no output file);
// "no frames decoded from source: Couldn't read this video" (frame_count 0); "cutout decode failed:
// Couldn't read this video" (the decoder exited with a status other than 0: a truncated cutout is not a
// success); with `whole_range`, also "cutout decode failed: the source ended after N of M frames" when the
// decoder ended with status 0 more than one frame short of the M frames the range holds within the
// source's video (_video_seconds; the whole range when unknown), as a truncated file does; otherwise
// success with the frames written.
// Throws when reading from the decoder or writing to the encoder fails, when a child cannot start, and
// (TimeoutError) when after the pipes are closed the decoder takes over 30 s or the encoder over 120 s to
// exit. The encoder is fed from a second thread (common/frame_feed.h), at most two frames behind the loop.
CutoutResult render_person_cutout(const std::string& source_path, double in_point_s, double out_point_s, int width,
                                  int height, double fps, const std::string& output_path,
                                  const std::optional<SeedBox>& seed_box_px = std::nullopt,
                                  const std::function<void(double)>& on_progress = nullptr,
                                  PersonSegmenter* segmenter = nullptr, bool whole_range = false);

}  // namespace kovtan::cutout
