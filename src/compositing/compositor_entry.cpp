#include "compositing/compositor_entry.h"

#include <stdexcept>

#include "common/errors.h"
#include "common/pycompat.h"
#include "compositing/compositor_tables.h"
#include "compositing/frame_compositor.h"
#include "compositing/keyframes.h"
#include "compositing/native_compositor.h"

namespace kovtan::compositing {

namespace {

// A keyframe value compared the way the classifier compares: numbers by value.
bool differs(const Json& kf, const char* key, const Json& counterpart) {
  auto it = kf.find(key);
  if (it == kf.end()) return false;
  if (it->is_number() && counterpart.is_number()) return it->get<double>() != counterpart.get<double>();
  return *it != counterpart;
}

Json value_or(const Json& kf, const char* key, Json fallback) {
  auto it = kf.find(key);
  return it == kf.end() ? fallback : *it;
}

bool has_own_mask(const Json& layer) {
  auto it = layer.find("mask");
  if (it == layer.end() || pycompat::reads_as_false(*it)) return false;
  return !(it->is_string() && it->get<std::string>() == "none");
}

std::size_t visual_layer_count(const Json& layers) {
  std::size_t n = 0;
  for (const auto& layer : layers) n += layer_type(layer) != "audio_cue";
  return n;
}

}  // namespace

LayerVerdict _classify_single_layer_for_ffmpeg_native(const Json& layer) {
  if (!layer.is_object()) throw std::invalid_argument("a layer must be an object");
  auto type = layer.find("type");
  if (type != layer.end() && type->is_string() && type->get<std::string>() == "audio_cue") return {true, std::nullopt};
  const Json keyframes = layer.contains("keyframes") ? layer.at("keyframes") : default_keyframes();
  if (!keyframes.is_array()) throw std::invalid_argument("a layer's 'keyframes' must be a list");
  for (const auto& kf : keyframes) {
    if (!kf.is_object()) throw std::invalid_argument("a keyframe must be an object");
    const std::string ease = normalize_ease(kf.contains("ease") ? kf.at("ease") : Json());
    if (!FFMPEG_NATIVE_SUPPORTED_EASINGS.count(ease)) return {false, "unsupported_easing"};
    const Json feather = value_or(kf, "mask_feather_px", 0);
    if (!pycompat::reads_as_false(feather)) {
      if (!feather.is_number()) throw std::invalid_argument("keyframe 'mask_feather_px' must be a number");
      if (feather.get<double>() > 0) return {false, "feathered_mask"};
    }
    const Json x = value_or(kf, "x", 0.0), y = value_or(kf, "y", 0.0), scale = value_or(kf, "scale", 1.0),
               rotation = value_or(kf, "rotation", 0.0);
    if (differs(kf, "mask_x", x) || differs(kf, "mask_y", y) || differs(kf, "mask_w", scale) ||
        differs(kf, "mask_h", scale) || differs(kf, "mask_rotation", rotation)) {
      return {false, "independently_keyframed_mask_geometry"};
    }
  }
  if (keyframes.size() > kMaxFilterGraphKeyframes) return {false, "dense_keyframes"};
  if (has_own_mask(layer)) return {false, "masked_layer"};
  return {true, std::nullopt};
}

bool _classify_layers_for_ffmpeg_native(const Json& layers) {
  if (layers.is_null()) return true;
  if (!layers.is_array()) throw std::invalid_argument("layers must be a list");
  for (const auto& layer : layers) {
    if (!_classify_single_layer_for_ffmpeg_native(layer).first) return false;
  }
  return true;
}

CompositeResult composite_layers_ffmpeg_native(const std::string& input_path, const std::string& output_path,
                                               const Json& layers, const CompositeOptions& options) {
  if (layers.is_null() || (layers.is_array() && layers.empty())) {
    return composite_failure("No layers provided", kNativeOperation);
  }
  if (!_classify_layers_for_ffmpeg_native(layers)) {
    if (options.debug_notes) {
      std::string reasons;
      for (const auto& layer : layers) {
        auto verdict = _classify_single_layer_for_ffmpeg_native(layer);
        if (verdict.second) reasons += (reasons.empty() ? "" : ", ") + *verdict.second;
      }
      options.note("composite_layers_ffmpeg_native: classifier rejected (" + reasons + ") — fell back");
    }
    return composite_layers(input_path, output_path, layers, options);
  }
  if (const std::size_t visual = visual_layer_count(layers); visual > kMaxFilterGraphLayers) {
    options.note("composite_layers_ffmpeg_native: " + std::to_string(visual) + " visual layers, more than " +
                 std::to_string(kMaxFilterGraphLayers) + " — composited frame by frame");
    return composite_layers(input_path, output_path, layers, options);
  }
  try {
    std::optional<CompositeResult> result = _composite_layers_ffmpeg_native_impl(input_path, output_path, layers, options);
    if (result) return *result;
  } catch (const std::exception& e) {
    logger()->error("composite_layers_ffmpeg_native failed unexpectedly ({}) — falling back to composite_layers",
                    e.what());
    options.note("composite_layers_ffmpeg_native: impl raised " + exception_type_name(e) + "(" + e.what() + ") — fell back");
  }
  return composite_layers(input_path, output_path, layers, options);
}

}  // namespace kovtan::compositing
