// Random access by frame index to a video's frames at the tracking size, decoded in chunks of
// `chunk_frames` consecutive frames by one ffmpeg child each (an input seek half a frame before the chunk,
// scaled by the decoder, raw BGR on a pipe) and kept in a small least-recently-used cache.
//
// `total` is known after construction and only ever goes down, and only for the video's real end: a chunk
// that decodes short lowers it when its decoder exited by itself with status 0 (a probe that over-counted,
// a seek past the end). A decoder that failed or was killed (an abort) leaves `total` as it was, and
// asking for a frame below `total` that it did not deliver throws TrackError "Couldn't read this video":
// a job never reports a shorter track as done because its decoder died.
//
// Frames are shared with the cache: treat them as read-only; they stay valid after their chunk leaves it.
// A chunk's frames live in one block, so a frame held long after its chunk left the cache keeps the whole
// block alive: copy a frame that is kept for long.
// Thread-safety: one thread per source; children go through the process-wide launcher.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tracking/track_config.h"
#include "tracking/video_probe.h"

namespace kovtan::trackpro {

class FrameSource {
 public:
  // Probes the video (probe_video with its 60 s limit) and fails as the probe fails.
  explicit FrameSource(const std::string& video_path, const TrackConfig& cfg = TrackConfig{});
  // A source over an already probed video.
  FrameSource(const std::string& video_path, const TrackConfig& cfg, const VideoProbe& probe);
  virtual ~FrameSource() = default;

  std::string path;
  TrackConfig cfg;
  double fps = 30.0;
  long long total = 0;
  int src_width = 0;
  int src_height = 0;
  bool _vfr = false;
  int width = 0;   // tracking size, both even
  int height = 0;

  // Colour frame i (8-bit BGR, height x width), or an empty Mat when i lies outside 0..total-1 (total as it
  // is after decoding i's chunk). Throws TrackError "Couldn't read this video" for a frame below total that
  // a failed decoder did not deliver, LaunchError when ffmpeg cannot be started.
  virtual cv::Mat color(long long i);
  // The same in grey, converted afresh on each call.
  cv::Mat gray(long long i);

  // The ffmpeg arguments of one chunk's decoder.
  std::vector<std::string> _decoder_args(long long chunk_idx) const;

  struct Chunk {
    std::vector<cv::Mat> frames;
    bool complete = false;  // the decoder ended by itself with status 0, or delivered every frame
  };
  Chunk _decode_chunk(long long chunk_idx);

  // Cached chunk numbers, least recently used first.
  std::vector<long long> cached_chunks() const;

 private:
  void set_tracking_size();
  std::list<std::pair<long long, std::shared_ptr<const Chunk>>> chunks_;  // least recently used first
};

}  // namespace kovtan::trackpro
