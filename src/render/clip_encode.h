// One clip of a track as one segment file at the render size: the source range (or a still held for the
// clip's length) fitted into the frame, played at the clip's constant speed, with its video effects, LUTs
// and animated grade, alpha kept (QuickTime Animation) or flattened (H.264), and its audio chain. Clips with
// a speed curve go to the ramped encoder. Thread-safety: safe from several workers at once; calls share
// only `temp_dir`, where names are distinct by index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "media_tools/source_window.h"
#include "media_tools/video_info.h"
#include "render/shared_stills.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// Writes "clip_<index>.mp4" (or ".mov" with `preserve_alpha`) in `temp_dir` and returns its path. `fps` is
// the still-image frame rate, written as given (30.0, 25). Throws RenderError naming the clip for a
// non-positive source duration or speed (before any child starts) and for a failed ffmpeg run (with
// ffmpeg's standard error); errors of the LUT fetch and the timeline values pass through.
std::string _render_clip_to_temp(const timeline::Clip& clip, const std::string& source_path,
                                 const std::string& temp_dir, int index, bool has_audio, int width, int height,
                                 bool is_image = false, const Json& fps = 30.0, bool preserve_alpha = false);

// An image layer's picture as one frame: "clip_<index>.png" in `temp_dir` (RGBA with `preserve_alpha`, else
// RGB), fitted as _render_clip_to_temp fits it. With alpha kept, the frame's transparent border is cut to an
// even margin each way, so the picture is about its own size and a compositor that centres it shows it where
// it showed the whole frame. The compositors repeat it for the layer's length, so its cost grows with neither
// the length nor the render size. nullopt when one frame cannot stand for the clip: an animated image, a
// picture chain that changes over time (effects, a grade), a source whose pixel format cannot be probed, a
// non-positive duration. Throws RenderError naming the clip for a failed ffmpeg run.
// With `shared`, a clip whose frame another clip of the pass already made (or is making) gets that file.
std::optional<std::string> _render_still_frame_to_temp(const timeline::Clip& clip, const std::string& source_path,
                                                       const std::string& temp_dir, int index, int width, int height,
                                                       bool preserve_alpha, SharedStills* shared = nullptr);

// Throws RenderError naming the clip when its constant speed (other than 1) leaves less than one frame of it
// at `fps` (a number; anything else checks nothing): such a clip has no picture for its segment. A speed
// curve, a still and a speed that is not above 0 are judged elsewhere.
void _refuse_clip_shorter_than_a_frame(const timeline::Clip& clip, const Json& fps);

// One clip of a run that encodes several: the arguments _render_clip_to_temp takes for it (never a still, a
// speed curve or kept alpha).
struct SharedRunClip {
  const timeline::Clip* clip = nullptr;
  std::string source_path;
  int index = 0;
  bool has_audio = false;
};

// Encodes `clips` in one ffmpeg run and returns their segment paths in order: one input per clip with its own
// range and decoder, one output per clip with exactly the options _render_clip_to_temp gives it alone, so
// each segment is the same file, byte for byte. One run saves the program's start-up per clip, which is
// most of the cost of a clip a few frames long. The inputs' decoders run on one thread each (a decoder gives
// the same frames on any number of threads, and a run of many would otherwise start a thread per processor
// for each). A run picks streams by explicit maps (the first video stream, and the first audio stream when
// the clip has sound) where a lone run picks them itself, so the caller shares runs only among sources of
// one video stream, at most one audio stream and nothing else. When the arguments cannot be built or the run
// fails, the clips are encoded one by one in order, so a failure names its own clip and carries its own
// ffmpeg error and its segment alone is missing; during a job's abort the run's failure is reported for the
// first clip instead, without starting more children.
std::vector<std::string> _render_clips_in_one_run(const std::vector<SharedRunClip>& clips, const std::string& temp_dir,
                                                  int width, int height);

// Segments hold the frame on screen at their clip's in point and their sound on the source's clock; the
// segment cache keys them (this text is added to the asset's content key) apart from segments written
// otherwise.
inline constexpr const char* kSegmentTimingKey = ":frames=source_clock";

// ---- pieces shared with the ramped encoder ----

// A timeline number as an ffmpeg argument: whole numbers as the document gave them ("25"), reals in their
// shortest round-trip form ("2.0", "0.3333333333333333", "5e-05"). Throws std::invalid_argument for a value
// that is not a number.
std::string _arg_number(const Json& value);

// The clip's picture chain after any decoder filters: the fit, `retime` when given (followed by
// "fps=source_fps", which resamples the retimed frames at the source's rate by their new timestamps), the
// clip's video effects, its animated grade, and the transparent pad when alpha is kept. Throws RenderError naming the
// clip for a grade curve that cannot be turned into a filter, and whatever _clip_video_effect_filters throws.
std::vector<std::string> _clip_picture_filters(const timeline::Clip& clip, const std::string& temp_dir, int width,
                                               int height, bool preserve_alpha,
                                               const std::optional<std::string>& retime);

// The last audio filter of a segment that carries sound: silence up to `seconds` of output. A source's sound
// may stop before the clip's range begins; ffmpeg then writes no audio stream at all unless a filter makes
// one, and the join relies on every such segment having one.
std::string _silence_to_length(double seconds);
// The input options that read `window` ("-ss", "-t"): exactly "-ss" <in point> "-t" <span> for a window
// that is a plain seek to the in point.
std::vector<std::string> _window_input_args(const tools::SourceWindow& window, const std::string& in_point_text,
                                            const std::string& span_text);
// The first picture filter of a window that starts before the in point (or decodes from the container's
// start): drop what lies before the window, count from the in point, hold the frame on screen there from 0.
std::optional<std::string> _window_picture_filter(const tools::SourceWindow& window);
// The first audio filter of a segment: the window's sound counted from the in point, continuous
// (_continuous_sound_filter).
std::string _source_clock_audio_filter(const tools::SourceWindow& window);
// Sound as one unbroken stream from time 0: silence where the timestamps say the source has none (a late
// start, a hole), nothing before 0.
std::string _continuous_sound_filter();
// Seconds as a filter option with exactly six decimals (an option of duration type takes no exponent).
std::string _six_decimals(double seconds);

// Output options that keep every frame of a video segment at its source time (counted from the in point)
// in the source's own time base. Left to the constant-rate default, the encoder moves each frame to the
// nearest slot of the source's frame grid, repeating the first frame to fill the grid's start: up to half a
// source frame off, and the join's conform to the render rate then adds its own half frame.
std::vector<std::string> _exact_frame_times_args();

// A file an ffmpeg run is about to write, removed when the guard goes out of scope unless keep() was called:
// a failed or interrupted run must not leave a truncated segment (or piece) where a later step would take it
// for a finished one. Removal errors are ignored.
class PartialOutput {
 public:
  explicit PartialOutput(std::string path) : path_(std::move(path)) {}
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;
  ~PartialOutput();
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// "clip_<index>.mp4", or ".mov" when alpha is kept, in `temp_dir`.
std::string _segment_path(const std::string& temp_dir, int index, bool preserve_alpha);

// The decoder options that go before the source's "-i": kept alpha gets the alpha-aware decoder; otherwise
// any alpha is flattened, whose filters are put at the head of `picture_chain`.
// The source's pictures are also conformed (see _conform_picture_chain).
std::vector<std::string> _source_decoder_args(const std::string& source_path, bool preserve_alpha,
                                              std::vector<std::string>& picture_chain);

// Puts the filters that make pictures probed as `tags` (nullopt: the probe failed) progressive BT.709 SDR
// (media_tools/picture_conform) at the
// head of `picture_chain`, and, for an opaque segment whose chain may leave RGB, grey or full-range pictures,
// the BT.709 limited-range conversion at its end. A chain of limited YUV that is only resized and retimed
// gets no conversion: the encode takes it as it is.
void _conform_picture_chain(const std::optional<tools::PictureTags>& tags, bool preserve_alpha,
                            std::vector<std::string>& picture_chain);

}  // namespace kovtan::timeline_render
