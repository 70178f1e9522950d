// Random access by frame index to a video's frames at the tracking size, decoded in chunks of
// `chunk_frames` consecutive frames by ffmpeg (an input seek half a frame before the chunk, scaled by the
// decoder, raw BGR on a pipe) and kept in a small least-recently-used cache. A variable-rate video is
// resampled to `fps`, frame i being the source frame on screen at i / fps.
//
// Decoding runs on a thread of the source's own and is scheduled for walks through the video: a chunk's
// frames are handed out as they come from the decoder, and once a chunk is asked for, the chunk the walk
// reaches next (the one after it, or before it on a backward walk) is decoded right after it while the
// caller works. A decoder started at a chunk is not limited to that chunk: when the video's frames lie on
// an even grid of the frame rate from the file's start (the packet timestamps, read once by ffprobe beside
// the first decode, tell), the frames it goes on to deliver are exactly those a seek to the next chunk
// would give, and it delivers the next chunk instead of a decoder that would seek and decode again from
// the last key frame. Otherwise every chunk gets its own seeking decoder. Chunk blocks are recycled once no
// frame refers to them any more.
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
// Thread-safety: one thread per source (its decoding thread is its own business); children go through the
// process-wide launcher.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "tracking/track_config.h"
#include "tracking/video_probe.h"

namespace kovtan::trackpro {

class FrameSource {
 public:
  // Probes the video (probe_video with its 60 s limit) and fails as the probe fails.
  explicit FrameSource(const std::string& video_path, const TrackConfig& cfg = TrackConfig{});
  // A source over an already probed video.
  FrameSource(const std::string& video_path, const TrackConfig& cfg, const VideoProbe& probe);
  // Stops the background decoding and every child still running.
  virtual ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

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

  // The ffmpeg arguments of one chunk's decoder; `open_ended` leaves out the frame limit, so that the
  // decoder can go on to the following chunks.
  std::vector<std::string> _decoder_args(long long chunk_idx, bool open_ended = false) const;

  // Cached chunk numbers, least recently used first.
  std::vector<long long> cached_chunks() const;
  // The chunk decoded ahead of the walk, if any.
  std::optional<long long> _prefetch_chunk() const;

  struct Decoder;
  struct Slot;
  struct Background;

 private:
  void set_tracking_size();
  // The slot of chunk `c`, decoded or on its way; asks for the chunk after it on the walk.
  std::shared_ptr<Slot> request(long long c);
  void cancel_decoding();
  std::list<std::pair<long long, std::shared_ptr<Slot>>> chunks_;  // least recently used first
  std::vector<std::pair<long long, std::shared_ptr<Slot>>> inflight_;  // asked of the decoding thread, not cached
  std::shared_ptr<Background> bg_;      // what the decoding thread and the timeline check share
  std::optional<long long> last_miss_;  // the chunk asked for last, to tell the walk's direction
};

// True when the video stream's packets (ffprobe's JSON of format=start_time, stream=time_base and
// packet=pts,flags) lie on the grid of `fps` from the file's start to within a quarter of a frame,
// discarded packets left out: then a seek to any frame yields the frames one decoder delivers from the
// start, in the same places.
bool _regular_timeline(const Json& packets, double fps);

}  // namespace kovtan::trackpro
