// Text and shape layers for the filter-graph compositor: every frame of the layer's window is drawn in
// advance (repeats held once) from the window's start through its end, frames are placed on one common size, and a writer streams them into a
// named pipe that ffmpeg reads as raw RGBA. Position, rotation, opacity and a text's slide stay ffmpeg
// expressions; the keyframed scale and everything else the renderers draw are in the frames.
// Thread-safety: drawing runs on the caller's thread; the writer job is run later on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "compositing/layer_drawing.h"
#include "compositing/layer_pipe.h"

namespace kovtan::compositing {

// The frames of a layer exceed what the call may hold; the call goes to the frame-by-frame compositor.
class PrerenderBudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One layer's pipe writer, its frames and its outcome.
struct LayerWriterJob {
  long long li = 0;
  std::shared_ptr<LayerPipeWriter> writer;
  std::vector<FrameBytes> frames;
  std::mutex mu;
  std::optional<std::string> error;  // "Layer <li> FIFO writer failed: <message>"
  bool done = false;
  std::condition_variable cv;
};

struct PrerenderedLayer {
  std::vector<std::string> input_args;  // ten arguments: -f rawvideo -pix_fmt rgba -s WxH -framerate fps -i pipe
  std::string chain_part;
  std::shared_ptr<LayerWriterJob> job;
  int layer_w = 1, layer_h = 1;
  long long frame_count = 0;
};

// Frames of a window: round-half-even((l_end - l_start) x fps), at least 1.
long long layer_frame_count(double l_start, double l_end, double fps);

// Frames drawn for a window: one for every output frame time k / fps from the first at or after its start
// through its end, the end included (a millionth of a frame of rounding forgiven), but none at or past
// `base_end_s` (no output frame shows it, and a longer stream would lengthen the output); never fewer than
// layer_frame_count. Each is drawn at its output frame's own time and placed on exactly that frame (whole
// frames of the pipe's time base, never a truncated quotient), so that a window starting between two output
// frames shows on every frame what the frame loop draws there. The overlay is enabled at t = l_end too and
// shows the newest frame it has, so the stream must carry the layer's state at its end rather than end one
// frame early and have its last frame repeated there.
long long layer_drawn_frame_count(double l_start, double l_end, double fps,
                                  double base_end_s = std::numeric_limits<double>::infinity());

// Draws the layer and builds its pipe, input arguments and chain part for a W x H base. `budget_left` is the
// number of frame bytes the call may still hold; it is reduced by this layer's frames (PrerenderBudgetExceeded
// past it). `base_end_s` is the base video's duration (see layer_drawn_frame_count).
// Placement: each frame's bitmap sits on the common canvas (two pixels larger than the largest bitmap each
// way) so that the overlay, whose corner falls on an even pixel, shows it where the frame-by-frame compositor
// puts it; a turning layer's bitmaps are centred on a canvas as large as the largest, for the rotation.
PrerenderedLayer prerender_layer(long long li, const Json& layer, const std::string& type, double l_start,
                                 double l_end, const Json& keyframes, int W, int H, double fps,
                                 const std::string& tmpdir, const std::string& prev_label, const LayerDrawer& drawer,
                                 std::size_t& budget_left, double base_end_s = std::numeric_limits<double>::infinity());

}  // namespace kovtan::compositing
