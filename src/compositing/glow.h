// Glow: a soft halo in one colour around the ink of a finished layer image. The halo is the tint (its red,
// green and blue; the colour's own alpha is ignored) with the image's alpha as its alpha, blurred (Gaussian,
// sigma = blur_radius = max(2, trunc(min(w, h) * 0.04 * strength))) on a canvas larger by pad =
// 3 * blur_radius on every side and boosted by (1.4 + 0.6 * strength), capped at 255; pixels the halo leaves
// at alpha 0 are transparent black. The image then goes over the halo at (pad, pad) (straight-alpha
// source-over), so a glow of colour C lightens whatever lies under it towards C, and a result placed by its
// centre keeps the text where it was. Strength 0 or less returns the very image given.
//
// Halos are remembered under (BLAKE2b-16 of the alpha channel, size, colour, strength): an unchanged text
// blurs once. At most 512 halos are kept; a new one finding the map full empties it first.
// Failures: a pad or result side past 16384 px throws RenderError naming glow_strength; an image that is
// not 8-bit RGBA throws std::invalid_argument.
// Thread-safety: none; one drawing thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "text/font.h"

namespace kovtan::compositing {

inline constexpr std::size_t GLOW_HALO_CACHE_MAX = 512;

cv::Mat _apply_glow(const cv::Mat& img, const motion_graphics::Rgba& color_rgba, double strength = 1.0);

// The halo's alpha boost at `strength`: min(255, trunc(a * (1.4 + 0.6 * strength))) for every a.
std::array<uint8_t, 256> glow_alpha_table(double strength);

std::size_t glow_halo_cache_size();

}  // namespace kovtan::compositing
