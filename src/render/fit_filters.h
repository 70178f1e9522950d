// Builders for the video side of a clip encode: fitting any picture into the render frame (opaque black or,
// when alpha is kept, a transparent border added last), and the libvpx decoder choice that keeps the alpha
// plane of VP8/VP9 WebM sources, with the filters that flatten such alpha over black for opaque segments.
// Thread-safety: pure builders; the two probes each run one ffprobe child (at most 30 s) and share nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovtan::timeline_render {

// "scale=w=min(W\,round(H*dar)):h=min(H\,round(W/dar))" (the largest size inside W x H with the picture's
// display aspect, so non-square source pixels are accounted for), then (only when alpha is not kept)
// "pad=W:H:(ow-iw)/2:(oh-ih)/2", then "setsar=1". Commas inside a text are escaped ("\,").
std::vector<std::string> _frame_fit_filters(int width, int height, bool preserve_alpha);

// "format=rgba", "pad=W:H:(ow-iw)/2:(oh-ih)/2:color=black@0": the transparent border of alpha segments,
// placed after every other filter of the chain.
std::vector<std::string> _alpha_pad_filters(int width, int height);

// "-c:v", "libvpx-vp9" (or "libvpx" for VP8) when ffprobe finds an alpha-tagged VP9 (VP8) first video
// stream; empty for anything else and for every failure of the probe (missing ffprobe, time-out, bad exit).
std::vector<std::string> _alpha_decoder_args(const std::string& source_path);

// Decoder arguments and the filters that flatten a WebM's alpha over black.
struct FlattenAlpha {
  std::vector<std::string> decoder_args;  // none or two, placed before the source's "-i"
  std::vector<std::string> filters;       // none, or "format=gbrap", "premultiply=inplace=1"
};

// Probes only names that end in ".webm" (any letter case, a URL's query string ignored); both lists are
// empty when the name is not WebM or the probe finds no libvpx alpha.
FlattenAlpha _flatten_alpha_args(const std::string& source_path);

// The same two flatten filters for a still image whose pixel format (as ffmpeg names it, from the media
// probe) can carry alpha: RGBA and its orderings, grey or YUV with alpha, a palette; none for an opaque format
// or an unknown one (nullopt: the probe failed).
std::vector<std::string> _flatten_still_alpha_filters(const std::optional<std::string>& pixel_format);

}  // namespace kovtan::timeline_render
