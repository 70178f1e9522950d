// Shared pieces of the compositor: its logger, the easings the filter graph can write, the colour parser
// every text and shape colour goes through, and the short probe both compositors read their inputs with.
// Thread-safety: everything here may be used from any thread; `_probe` shares only the media probe cache.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <spdlog/logger.h>

#include "common/json.h"
#include "media_tools/video_info.h"

namespace kovtan::compositing {

// The "compositing" logger.
std::shared_ptr<spdlog::logger> logger();

// Easings the filter-graph compositor writes exactly: linear, ease_in, ease_out, ease_in_out.
extern const std::set<std::string> FFMPEG_NATIVE_SUPPORTED_EASINGS;

// The most keyframes a layer may have on the filter-graph path. Each keyframe nests one more if() in the
// layer's expressions, and ffmpeg 5.1's expression reader gives up at about 100 levels: an overlay position
// failed from 93 keyframes on, a scale, rotation or opacity from 94. Denser layers are drawn frame by frame.
inline constexpr std::size_t kMaxFilterGraphKeyframes = 64;

// The most visual layers a call composites in the filter graph. There every layer is one more input and one
// more overlay that every output frame passes, shown or not, and every text layer's frames are drawn and held
// before the run starts, so time, memory and open pipes grow with the layer count. The frame loop draws a
// layer only on its own frames and holds it only while it shows. Over a minute of 720p the graph took 52 s
// for 30 captions and 72 s for 120 (0.23 s and 2.85 MiB more per caption), the frame loop 50 s for 120 and
// 60 s for 1200: past a couple of dozen layers the frame loop is the faster, and its memory and descriptors
// stay flat.
inline constexpr std::size_t kMaxFilterGraphLayers = 24;

// Tool-schema fragment describing the `layers` parameter, and the (empty) tool list of the compositor.
Json COMPOSITE_LAYERS_LAYERS_SCHEMA();
Json COMPOSITING_TOOLS();

// (r, g, b, a) of a colour text: "#RRGGBB" or "#RRGGBBAA", any number of leading "#" (or none), hex digits
// in either case. null, "" and any other length (short forms included) give opaque white. A pair that is
// not hex, or a value that is neither text nor false, throws std::invalid_argument.
std::array<int, 4> _hex(const Json& color);

// The compositors' view of a media probe.
struct ProbeInfo {
  std::optional<double> duration;  // seconds; unset when the probe reports none (0)
  std::optional<long long> width;  // unset without a video stream
  std::optional<long long> height;
  double fps = 0.0;                // 0 when the file has no readable frame rate
  bool is_image = false;           // mjpeg/png/bmp/gif codec and no duration: a still picture
  std::optional<tools::FrameRate> rate;  // the exact rate `fps` rounds; unset when the file states none
};

// The probe of `path`, or nullopt when it cannot be probed (ffprobe fails, is missing, or its answer
// cannot be read). Successful probes are cached by the media probe.
std::optional<ProbeInfo> _probe(const std::string& path);

}  // namespace kovtan::compositing
