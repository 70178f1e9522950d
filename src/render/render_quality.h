// Render quality: the capsule's quality choice (a preset name, a map of settings, or nothing) resolved into
// output settings, then re-shaped to the timeline's orientation: a preset names a short side, so "720p" is
// 720 pixels high on a landscape timeline and 720 pixels wide on a portrait one.
// Thread-safety: pure functions over read-only tables; safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "common/json.h"

namespace kovtan::timeline_render {

// One row of the preset table; absent values are null.
struct QualityPreset {
  std::string_view name;
  Json width;
  Json height;
  Json audio_bitrate;
  Json audio_sample_rate;
};

// The presets, in table order ("320p" is 4:3; fitting only uses its 240-pixel short side).
const std::array<QualityPreset, 7>& RENDER_QUALITY_PRESETS();

// The frame rates a quality map may ask for.
inline constexpr std::array<int, 5> RENDER_FPS_CHOICES = {24, 25, 30, 50, 60};

// The resolved settings, each null when not set (the render then keeps the timeline's size and rate, or the
// encoder's audio defaults). Values taken from a quality map keep their JSON kind and are not checked.
struct ResolvedQuality {
  Json width = nullptr;              // integer pixels
  Json height = nullptr;             // integer pixels
  Json fps = nullptr;                // integer or real, exactly as the map held it
  Json audio_bitrate = nullptr;      // text in ffmpeg's notation, e.g. "128k"
  Json audio_sample_rate = nullptr;  // integer Hz

  bool operator==(const ResolvedQuality&) const = default;
};

// Null, a preset name (matched after Unicode lower-casing, never trimmed) or a map with the optional keys
// "preset", "fps", "width", "height", "audio_bitrate", "audio_sample_rate" (null counts as missing; other
// keys are ignored). Throws RenderError for an unknown preset, an fps that is not a choice, or any other kind
// of value.
ResolvedQuality _resolve_quality(const Json& quality);

// Keeps the short side of the quality's width and height and derives the other side from the timeline's
// aspect ratio, rounded half-even to an even number. Returns `q` unchanged when any of the four sizes is null
// or zero. Throws kovtan::Error when a size is not a number.
ResolvedQuality _fit_quality_to_timeline(const ResolvedQuality& q, const Json& timeline_width,
                                         const Json& timeline_height);

}  // namespace kovtan::timeline_render
