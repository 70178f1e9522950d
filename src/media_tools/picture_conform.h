// Bringing a source's pictures to what every export holds: progressive BT.709 SDR, 8-bit 4:2:0 in limited
// range, tagged so. A source is read by its own tags (an untagged one as players guess it: BT.601 below 720
// lines, BT.709 from 720 up): interlaced pictures are deinterlaced one frame per frame with bwdif, PQ and
// HLG are tone-mapped (hable) through linear light to BT.709 primaries, another SDR matrix (BT.601) is
// converted with zscale; a source already progressive BT.709 SDR gets no filter at all, so an ordinary
// timeline pays nothing.
// Thread-safety: pure text builders; picture_conform_filters_for reads the shared probe (see video_info.h).
#pragma once

#include <string>
#include <vector>

#include "media_tools/video_info.h"

namespace kovtan::tools {

// The filters that bring pictures stored as `tags` say to progressive BT.709 SDR, in chain order, to go first
// in a chain (before any scaling, so fields are never mixed by a resize); empty for a source that needs none.
// Converted pictures leave tagged bt709 (matrix, primaries, transfer) in limited range, so a later conversion
// to RGB reads them right; an untagged BT.709-sized source is only tagged (setparams). An SDR source's
// primaries and transfer are kept as players show them (as BT.709's). A tone-mapped source leaves as
// yuv420p, other conversions keep the source's pixel format (alpha included).
std::vector<std::string> picture_conform_filters(const PictureTags& tags);

// The same from the shared probe of `path`; empty when the probe fails or the file has no video stream.
std::vector<std::string> picture_conform_filters_for(const std::string& path);

// The filters joined by "," ("" for none).
std::string picture_conform_text(const PictureTags& tags);

// `chain` (filters joined by ",") with the filters of `path`'s probe put before it.
std::string with_picture_conform(const std::string& path, const std::string& chain);

// Whether the pictures picture_conform_filters leaves are YUV in limited range, which a chain of resizes and
// retimes carries to a 4:2:0 encode as BT.709 unchanged; RGB, grey and full-range pictures (and a probe that
// failed: nullopt) need bt709_encode_filters before the encode.
bool conformed_pictures_are_limited_yuv(const std::optional<PictureTags>& tags);

// "scale=out_color_matrix=bt709:out_range=tv", "format=yuv420p": the last filters before an 8-bit 4:2:0
// encode. ffmpeg's own conversion from RGB writes BT.601 whatever the output is tagged, and keeps a
// full-range source full; these write what the export's tags say.
std::vector<std::string> bt709_encode_filters();

// "sws_flags=bicubic:out_color_matrix=bt709:out_range=tv;": the head of a filter graph description whose
// conversions from RGB (an RGBA layer overlaid on a YUV picture) write BT.709 limited range, as the graph's
// YUV pictures are. ffmpeg passes these options to every scale filter of the graph, also the ones it inserts
// itself; they change no conversion to RGB, and none between YUV pictures already tagged BT.709.
std::string bt709_graph_head();

// "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv": the output options that tag
// an encode as what bt709_encode_filters wrote.
std::vector<std::string> bt709_tag_args();

}  // namespace kovtan::tools
