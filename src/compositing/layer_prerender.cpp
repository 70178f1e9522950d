#include "compositing/layer_prerender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "common/pycompat.h"
#include "compositing/keyframe_expr.h"
#include "compositing/keyframes.h"
#include "compositing/layer_timing.h"
#include "compositing/opacity_expr.h"
#include "compositing/raster.h"

namespace kovtan::compositing {

long long layer_frame_count(double l_start, double l_end, double fps) {
  return std::max(1LL, pycompat::py_round_int((l_end - l_start) * fps));
}

long long layer_drawn_frame_count(double l_start, double l_end, double fps, double base_end_s) {
  const long long counted = layer_frame_count(l_start, l_end, fps);
  const auto first = static_cast<double>(first_output_frame(l_start, fps));
  const double last_in_window = std::floor(l_end * fps + kWholeFrameTolerance);
  const double last_before_base_end = std::ceil(base_end_s * fps - kWholeFrameTolerance) - 1.0;
  const double drawn = std::min(last_in_window, last_before_base_end) - first + 1.0;
  return drawn > static_cast<double>(counted) ? static_cast<long long>(drawn) : counted;
}

namespace {

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const size_t n = a.total() * a.elemSize();
  return std::memcmp(a.data, b.data, n) == 0;
}

// The frame at (x, y) on a transparent layer_w x layer_h canvas (pixels copied, not blended), as bytes.
FrameBytes frame_bytes(const cv::Mat& img, int x, int y, int layer_w, int layer_h) {
  cv::Mat placed;
  if (img.cols == layer_w && img.rows == layer_h) {
    placed = img.isContinuous() ? img : img.clone();
  } else {
    placed = cv::Mat(layer_h, layer_w, CV_8UC4, cv::Scalar::all(0));
    img.copyTo(placed(cv::Rect(x, y, img.cols, img.rows)));
  }
  return std::make_shared<const std::string>(reinterpret_cast<const char*>(placed.data),
                                             placed.total() * placed.elemSize());
}

// Where a bitmap `n` pixels long goes along a canvas `canvas` pixels long whose centre the overlay puts at
// `centre`. The frame-by-frame compositor puts the bitmap's own corner at trunc(centre - n / 2). The overlay
// blends on the base's 4:2:0 planes and so puts the canvas's corner at trunc(centre - canvas / 2) taken down
// to an even pixel (toward minus infinity). The bitmap goes at the difference, and both paths ink the same
// rows and columns whatever the parity of the place and of the bitmap's size from frame to frame. The
// difference is at most half the canvas's slack rounded up, plus one for the even step, so a canvas two
// pixels larger than the largest bitmap always holds it. A centre beyond any frame just centres it.
int aligned_offset(double centre, int n, int canvas) {
  if (!std::isfinite(centre) || std::abs(centre) > 1e9) return (canvas - n) / 2;
  const auto frame_corner = static_cast<long long>(std::trunc(centre - n / 2.0));
  const auto overlay_corner = static_cast<long long>(std::trunc(centre - canvas / 2.0)) & ~1LL;
  return static_cast<int>(std::clamp(frame_corner - overlay_corner, 0LL, static_cast<long long>(canvas - n)));
}

// One frame of the stream: which drawn bitmap, and where the frame-by-frame compositor centres the layer.
struct Shown {
  size_t bitmap = 0;
  double cx = 0.0, cy = 0.0;
};

// The stream's frames on the common canvas, one buffer for each bitmap at each place it takes. `distinct` is
// emptied on the way. The buffers are counted against `budget_left` before any is made.
std::vector<FrameBytes> placed_frames(std::vector<cv::Mat>& distinct, const std::vector<Shown>& shown, bool turns,
                                      int layer_w, int layer_h, std::size_t& budget_left) {
  std::map<std::tuple<size_t, int, int>, size_t> index;
  std::vector<std::tuple<size_t, int, int>> placements;  // in order of first use, so by bitmap
  std::vector<size_t> order;
  order.reserve(shown.size());
  for (const Shown& s : shown) {
    const cv::Mat& img = distinct[s.bitmap];
    const int x = turns ? (layer_w - img.cols) / 2 : aligned_offset(s.cx, img.cols, layer_w);
    const int y = turns ? (layer_h - img.rows) / 2 : aligned_offset(s.cy, img.rows, layer_h);
    auto [it, added] = index.emplace(std::make_tuple(s.bitmap, x, y), placements.size());
    if (added) placements.push_back(it->first);
    order.push_back(it->second);
  }
  const size_t padded = placements.size() * static_cast<size_t>(layer_w) * layer_h * 4;
  if (padded > budget_left) throw PrerenderBudgetExceeded("layer frames exceed the in-memory budget");
  budget_left -= padded;

  std::vector<FrameBytes> bytes;
  bytes.reserve(placements.size());
  for (size_t i = 0; i < placements.size(); ++i) {
    const auto [bitmap, x, y] = placements[i];
    bytes.push_back(frame_bytes(distinct[bitmap], x, y, layer_w, layer_h));
    if (i + 1 == placements.size() || std::get<0>(placements[i + 1]) != bitmap) distinct[bitmap].release();
  }
  std::vector<FrameBytes> frames;
  frames.reserve(order.size());
  for (size_t k : order) frames.push_back(bytes[k]);
  return frames;
}

}  // namespace

PrerenderedLayer prerender_layer(long long li, const Json& layer, const std::string& type, double l_start,
                                 double l_end, const Json& keyframes, int W, int H, double fps,
                                 const std::string& tmpdir, const std::string& prev_label, const LayerDrawer& drawer,
                                 std::size_t& budget_left, double base_end_s) {
  PrerenderedLayer out;
  out.frame_count = layer_drawn_frame_count(l_start, l_end, fps, base_end_s);
  const double clip_duration_s = l_end - l_start;
  // Frame fi of the stream is what output frame first + fi shows: the layer at that frame's own time, worked
  // out as the frame loop works it out (the frame's time less the start), also for a start between frames.
  const long long first = first_output_frame(l_start, fps);
  // A frame equal to the last distinct one reuses it.
  std::vector<cv::Mat> distinct;
  std::vector<Shown> shown;
  size_t held_bytes = 0;
  int layer_w = 1, layer_h = 1;
  for (long long fi = 0; fi < out.frame_count; ++fi) {
    // The frame at the window's end is drawn at the end itself, not a hair past it; the first never a hair
    // before the start.
    const double frame_t = static_cast<double>(first + fi) / fps - l_start;
    const double local_t = fi == 0 ? std::max(frame_t, 0.0) : std::min(frame_t, clip_duration_s);
    const LayerTransform xf = _interp_keyframes(keyframes, local_t);
    const double scale = std::max(xf.scale, 0.001);
    cv::Mat img;
    double dx = 0.0, dy = 0.0;
    if (type == "text") {
      TextAnimationState state = drawer.text_animation_state(layer, local_t, clip_duration_s);
      img = drawer.render_text_layer(layer, scale, W, state, local_t, clip_duration_s);
      dx = state.offset_x;
      dy = state.offset_y;
    } else {
      img = drawer.render_shape_layer(layer, scale, W);
    }
    require_rgba(img, "a drawn layer");
    if (distinct.empty() || !same_pixels(img, distinct.back())) {
      held_bytes += img.total() * img.elemSize();
      if (held_bytes > budget_left) throw PrerenderBudgetExceeded("layer frames exceed the in-memory budget");
      distinct.push_back(img);
      layer_w = std::max(layer_w, img.cols);
      layer_h = std::max(layer_h, img.rows);
    }
    // The centre as the frame-by-frame compositor computes it at this moment.
    shown.push_back({distinct.size() - 1, W / 2.0 + (xf.x + dx) * W / 2.0, H / 2.0 + (xf.y + dy) * H / 2.0});
  }

  // A turning layer is turned about its canvas's centre, so there its bitmaps stay centred.
  const bool turns = keyframes_turn(keyframes);
  if (!turns) {
    layer_w += 2;
    layer_h += 2;
  }
  std::vector<FrameBytes> frames = placed_frames(distinct, shown, turns, layer_w, layer_h, budget_left);
  auto [pipe_path, writer] = _layer_pipe(tmpdir, li);
  out.job = std::make_shared<LayerWriterJob>();
  out.job->li = li;
  out.job->writer = writer;
  out.job->frames = std::move(frames);
  out.layer_w = layer_w;
  out.layer_h = layer_h;

  const std::string fps_text = number_text(fps);
  out.input_args = {"-f", "rawvideo", "-pix_fmt", "rgba", "-s", std::to_string(layer_w) + "x" + std::to_string(layer_h),
                    "-framerate", fps_text, "-i", pipe_path};
  const std::string start = number_text(l_start);
  const std::string local = "(t-" + start + ")";
  const std::string x = _compile_keyframes_to_ffmpeg_expr(keyframes, "x", 0.0, local);
  std::string y = _compile_keyframes_to_ffmpeg_expr(keyframes, "y", 0.0, local);
  if (type == "text") {
    const std::string slide = _text_slide_offset_expr(layer, local, clip_duration_s);
    if (slide != "0") y = "(" + y + ")+(" + slide + ")";
  }
  const std::string n = std::to_string(li);
  const std::string a = "l" + n + "a", placed = "l" + n + "p", over = "l" + n + "o", comp = "comp" + n;
  // Placed on its first output frame's time in whole frames of the pipe's time base: setpts would truncate
  // a quotient that comes out a hair below its whole number, or a start between frames, to the frame before.
  const std::string first_frame_s = number_text(static_cast<double>(first) / fps);
  out.chain_part = "[" + std::to_string(li + 1) + ":v]format=rgba," + _opacity_chain(keyframes, fps) + "[" + a +
                   "];[" + a + "]setpts=PTS-STARTPTS+round((" + first_frame_s + ")/TB)[" + placed + "];" +
                   _fixed_canvas_rotate(placed, over, keyframes, local, layer_w, layer_h) + "[" + prev_label + "][" +
                   over + "]overlay=x='(W/2)+((" + x + "))*(W/2)-(w/2)':y='(H/2)+((" + y +
                   "))*(H/2)-(h/2)':enable='" + enable_window(shown_frames(l_start, l_end, fps), fps) +
                   "':eval=frame[" + comp + "]";
  return out;
}

}  // namespace kovtan::compositing
