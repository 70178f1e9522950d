#include "media_tools/picture_conform.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace kovtan::tools {
namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [text](std::string_view p) { return text.starts_with(p); });
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// RGB and grey pictures carry no matrix; "" (a probe that names no format) is taken for YUV, as most video is.
bool carries_no_matrix(const std::string& pix_fmt) {
  return starts_with_any(pix_fmt, {"gbr", "rgb", "bgr", "argb", "abgr", "0rgb", "0bgr", "pal8", "gray", "ya"});
}

bool is_hdr_transfer(const std::string& transfer) { return transfer == "smpte2084" || transfer == "arib-std-b67"; }

// The tag when zscale knows it by that name, else "" (then the source is read as its size suggests, or as
// BT.2020 when it is HDR).
std::string known_matrix(const std::string& m) {
  return one_of(m, {"bt709", "fcc", "bt470bg", "smpte170m", "ycgco", "bt2020nc", "bt2020c"}) ? m : "";
}
std::string known_primaries(const std::string& p) {
  return one_of(p, {"bt709", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film", "bt2020", "smpte428", "smpte431",
                    "smpte432", "jedec-p22"})
             ? p
             : "";
}

bool is_small(const PictureTags& tags) { return tags.height && *tags.height < 720; }

// What players take an untagged picture's matrix for: BT.601 below 720 lines.
std::string guessed_matrix(const PictureTags& tags) { return is_small(tags) ? "smpte170m" : "bt709"; }

std::string input_range(const PictureTags& tags) {
  return tags.color_range == "pc" || tags.pix_fmt.starts_with("yuvj") ? "pc" : "tv";
}

// One frame out per frame in, each woven frame's two fields made whole from the one shown first.
std::vector<std::string> deinterlace_filters(const PictureTags& tags) {
  if (one_of(tags.field_order, {"tt", "tb"})) return {"bwdif=mode=send_frame:parity=tff:deint=all"};
  if (one_of(tags.field_order, {"bb", "bt"})) return {"bwdif=mode=send_frame:parity=bff:deint=all"};
  return {};
}

// PQ or HLG to BT.709 SDR: to linear light (100 cd/m2 as 1.0) in float RGB, primaries to BT.709 there, the
// highlights compressed by the hable curve, then BT.709's transfer and matrix in limited range.
std::vector<std::string> tone_map_filters(const PictureTags& tags) {
  std::string to_linear = "zscale=tin=" + tags.color_transfer;
  if (!carries_no_matrix(tags.pix_fmt)) {
    const std::string matrix = known_matrix(tags.color_space);
    to_linear += ":min=" + (matrix.empty() ? std::string("bt2020nc") : matrix);
  }
  const std::string primaries = known_primaries(tags.color_primaries);
  to_linear += ":pin=" + (primaries.empty() ? std::string("bt2020") : primaries);
  to_linear += ":rin=" + input_range(tags) + ":t=linear:npl=100";
  return {to_linear,
          "format=gbrpf32le",
          "zscale=p=bt709",
          "tonemap=tonemap=hable:desat=0",
          "zscale=t=bt709:m=bt709:r=tv",
          "format=yuv420p"};
}

// An SDR picture of another standard to BT.709: the matrix and the range change, nothing else. Players show
// an SD picture's primaries and transfer as BT.709's, and so the colours stay where they show them.
std::vector<std::string> standard_filters(const PictureTags& tags) {
  if (carries_no_matrix(tags.pix_fmt)) return {};
  const std::string tagged = known_matrix(tags.color_space);
  const std::string matrix = tagged.empty() ? guessed_matrix(tags) : tagged;
  if (matrix == "bt709") {
    if (!tagged.empty() && !tags.color_primaries.empty() && !tags.color_transfer.empty()) return {};
    return {"setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709"};
  }
  return {"zscale=min=" + matrix + ":rin=" + input_range(tags) + ":m=bt709:r=tv:pin=bt709:p=bt709:tin=bt709:t=bt709"};
}

}  // namespace

std::vector<std::string> picture_conform_filters(const PictureTags& tags) {
  std::vector<std::string> chain = deinterlace_filters(tags);
  const std::vector<std::string> colour =
      is_hdr_transfer(tags.color_transfer) ? tone_map_filters(tags) : standard_filters(tags);
  chain.insert(chain.end(), colour.begin(), colour.end());
  return chain;
}

std::vector<std::string> picture_conform_filters_for(const std::string& path) {
  const std::optional<PictureTags> tags = probed_picture_tags(path);
  if (!tags) return {};
  return picture_conform_filters(*tags);
}

std::string picture_conform_text(const PictureTags& tags) {
  std::string text;
  for (const std::string& filter : picture_conform_filters(tags)) text += (text.empty() ? "" : ",") + filter;
  return text;
}

std::string with_picture_conform(const std::string& path, const std::string& chain) {
  std::string text;
  for (const std::string& filter : picture_conform_filters_for(path)) text += filter + ",";
  if (chain.empty() && !text.empty()) text.pop_back();
  return text + chain;
}

bool conformed_pictures_are_limited_yuv(const std::optional<PictureTags>& tags) {
  if (!tags || carries_no_matrix(tags->pix_fmt)) return false;
  // Every colour conversion writes limited range; otherwise the source's own range goes through.
  const std::vector<std::string> chain = picture_conform_filters(*tags);
  const bool converted =
      std::any_of(chain.begin(), chain.end(), [](const std::string& f) { return f.starts_with("zscale="); });
  return converted || input_range(*tags) == "tv";
}

std::vector<std::string> bt709_encode_filters() { return {"scale=out_color_matrix=bt709:out_range=tv", "format=yuv420p"}; }

std::string bt709_graph_head() { return "sws_flags=bicubic:out_color_matrix=bt709:out_range=tv;"; }

std::vector<std::string> bt709_tag_args() {
  return {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"};
}

}  // namespace kovtan::tools
