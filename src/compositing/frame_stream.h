// Decoded pictures from ffmpeg as a forward-only stream of raw RGBA frames (height x width x 4 bytes, R, G,
// B, A, rows top to bottom, no padding). `_extract_frames_raw` starts one decoder per source through the
// process-wide launcher; the stream reads its stdout one frame at a time, keeps only the frame read last,
// repeats that frame for every index past the end, and never decodes a frame twice.
//
// Indexing: stream[i] returns frame i (an empty cv::Mat only when the decoder delivered no frame at all).
// The frame just read may be asked for again (the same pixels, not a copy); asking for an earlier one throws
// std::out_of_range "_FrameStream is forward-only: requested frame i but already advanced past it (at n)".
// Frames are shared: treat them as read-only and clone before drawing on them. A frame's pixels are never
// changed while anyone holds it; once only the stream does, its block may carry a later frame.
// A read that takes longer than the read timeout (measured on kovtan::clock()) has its decoder killed by a
// watchdog; that read and every later one throw kovtan::TimeoutError naming the command and the limit.
// close() kills a decoder still running and reaps it; the destructor closes. After close nothing of the
// stream runs but a detached watchdog that ends at its next wake (at most one clock second) and a detached
// stderr reader that ends with the pipe.
// Thread-safety: one owner thread calls every operation; the watchdog and the stderr reader share only
// atomics and locked state with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

namespace kovtan::compositing {

class FrameStream {
 public:
  // Starts `cmd` (stdout and stderr piped), then reads frame 0. When no frame came and the decoder exited
  // with a status other than 0, throws std::runtime_error "ffmpeg frame extraction failed (exit N): " with
  // the last 1500 characters of its stderr. A decoder that cannot be started throws process::LaunchError.
  FrameStream(std::vector<std::string> cmd, long long frame_size, int height, int width, double read_timeout_s);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  cv::Mat operator[](long long index);

  // Kills a decoder that has not reached its end and waits for it; harmless when repeated or after the end.
  void close();

  // Frames delivered, once the end was reached; nullopt before and after an early close.
  std::optional<long long> count() const { return count_; }
  int decoder_pid() const;

  // Whole-stream access (the compositors do not use it): keeps every frame from frame 0 on and reads to
  // the end; throws std::runtime_error once frames past frame 0 were discarded.
  void _retain_all();
  std::tuple<long long, int, int, int> shape();
  // Every frame from frame 0 to the end, in order (count frames of height x width RGBA each).
  std::vector<cv::Mat> frames();

 private:
  struct Shared;
  static void watch_for_stall(std::shared_ptr<Shared> sh);
  cv::Mat _read_one_frame();
  void _advance_to(long long index);
  void _close();

  int height_, width_;
  long long frame_size_;
  double read_timeout_s_;
  std::vector<std::string> cmd_;
  std::shared_ptr<Shared> shared_;
  long long next_index_ = 0;
  cv::Mat last_frame_;
  cv::Mat spare_;  // the frame read before last_frame_, reused for the next read when nobody else holds it
  bool exhausted_ = false;
  std::optional<long long> count_;
  bool retaining_ = false;
  std::vector<cv::Mat> retained_;
  cv::Mat frame_zero_;
};

// The decoder's 19 arguments: ffmpeg -y -loglevel error, then "-loop 1" for a still or "-ss <in point>" for
// a video, -i source, -t duration, -r fps, -s WxH, -f rawvideo -pix_fmt rgba -.
// A video layer passes its conform's lead (see layer_timing.h): its decoder then keeps the file's own frame
// times ("-seek_timestamp 1" before "-ss") and puts the frames on the output's grid with the conform's
// filters ("-vf" in place of "-r"), 21 arguments in all.
std::vector<std::string> frame_extraction_args(const std::string& source, double fps, double duration, int width,
                                               int height, bool is_image, double in_point_s = 0.0,
                                               std::optional<double> lead_s = std::nullopt);

// A stream of `source` at `fps` for `duration` seconds scaled to width x height, with a 120 s read timeout.
std::unique_ptr<FrameStream> _extract_frames_raw(const std::string& source, double fps, double duration, int width,
                                                 int height, bool is_image, double in_point_s = 0.0,
                                                 std::optional<double> lead_s = std::nullopt);

}  // namespace kovtan::compositing
