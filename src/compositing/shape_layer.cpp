// Shape layers: a filled rectangle, inscribed ellipse or horizontal bar in one flat colour on a transparent
// canvas exactly as large as the shape at the layer's scale.
#include <cmath>
#include <string>

#include "common/errors.h"
#include "compositing/compositor_tables.h"
#include "compositing/shape_fill.h"
#include "compositing/shape_layer.h"

namespace kovtan::compositing {

namespace {

// A size key's value times the scale, truncated toward zero; a key present but not a number, or a size
// past the drawable limit, fails naming the key.
long long scaled_size(const Json& layer, const char* key, double fallback, double s) {
  double base = fallback;
  if (layer.contains(key)) {
    const Json& v = layer[key];
    if (v.is_boolean()) {
      base = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_number()) {
      base = v.get<double>();
    } else {
      throw RenderError(std::string("A shape layer's ") + key + " is not a number");
    }
  }
  const double scaled = std::trunc(base * s);
  if (!(scaled <= kMaxDrawnSide)) throw RenderError(std::string("A shape layer's ") + key + " is too large to draw");
  return static_cast<long long>(std::max(scaled, -1.0));
}

}  // namespace

cv::Mat _render_shape_layer(const Json& layer, double scale, int base_w) {
  const std::string shape = layer.contains("shape") && layer["shape"].is_string() ? layer["shape"].get<std::string>()
                                                                                   : std::string("rect");
  const std::array<int, 4> rgba = _hex(layer.contains("color") ? layer["color"] : Json("#FFFFFF"));
  const double s = std::max(scale, 0.01);
  const double default_w = std::max(40.0, std::floor(base_w / 8.0));
  double base_width = default_w;
  if (layer.contains("width_px")) {
    const Json& v = layer["width_px"];
    if (v.is_number()) base_width = v.get<double>();
    if (v.is_boolean()) base_width = v.get<bool>() ? 1.0 : 0.0;
  }
  const int w = static_cast<int>(std::max(2LL, scaled_size(layer, "width_px", default_w, s)));
  const int h = static_cast<int>(std::max(2LL, scaled_size(layer, "height_px", base_width, s)));
  const int t = static_cast<int>(std::max(1LL, scaled_size(layer, "thickness_px", 6.0, s)));
  const cv::Scalar paint(rgba[0], rgba[1], rgba[2], rgba[3]);
  if (shape == "circle") {
    cv::Mat canvas(h, w, CV_8UC4, cv::Scalar::all(0));
    canvas.setTo(paint, filled_ellipse(w, h));
    return canvas;
  }
  if (shape == "line") {
    cv::Mat canvas(std::max(2, t), w, CV_8UC4, cv::Scalar::all(0));
    canvas(cv::Rect(0, 0, w, t)).setTo(paint);
    return canvas;
  }
  return cv::Mat(h, w, CV_8UC4, paint);
}

}  // namespace kovtan::compositing
