#include "render/fit_filters.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "common/process.h"

namespace kovtan::timeline_render {
namespace {

// ffprobe may hang on a stalled network source; past this the source simply counts as having no alpha.
constexpr double kAlphaProbeTimeoutS = 30.0;

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

// The name's path part (a URL's query string dropped) ends in ".webm", whatever the letter case.
bool names_webm(const std::string& source_path) {
  const std::string path = ascii_lower(source_path.substr(0, source_path.find('?')));
  const std::string suffix = ".webm";
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The filters that put a picture with alpha over black: planar RGB with alpha, each colour multiplied by its
// own alpha. Once an opaque encoder drops the alpha plane, what is left is the picture composited on black.
std::vector<std::string> over_black() { return {"format=gbrap", "premultiply=inplace=1"}; }

// Pixel formats that can carry alpha, by the prefixes of ffmpeg's names (a palette may hold transparent
// entries).
bool carries_alpha(const std::string& pixel_format) {
  for (const char* prefix : {"rgba", "bgra", "argb", "abgr", "ya", "yuva", "gbrap", "ayuv", "pal8"}) {
    if (pixel_format.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> _frame_fit_filters(int width, int height, bool preserve_alpha) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  const std::string size = w + ":" + h;
  // Fitted by the size the picture is shown at: `dar` is the stored width times the sample aspect over the
  // stored height, so an anamorphic source (stored narrower than it displays) keeps its shapes once the
  // pixels are made square below. The commas are escaped so the chain reads the scale as one filter.
  std::vector<std::string> filters{"scale=w=min(" + w + "\\,round(" + h + "*dar)):h=min(" + h + "\\,round(" + w +
                                   "/dar))"};
  if (!preserve_alpha) filters.push_back("pad=" + size + ":(ow-iw)/2:(oh-ih)/2");
  filters.push_back("setsar=1");
  return filters;
}

std::vector<std::string> _alpha_pad_filters(int width, int height) {
  return {"format=rgba",
          "pad=" + std::to_string(width) + ":" + std::to_string(height) + ":(ow-iw)/2:(oh-ih)/2:color=black@0"};
}

std::vector<std::string> _alpha_decoder_args(const std::string& source_path) {
  std::string out;
  try {
    out = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name:stream_tags=alpha_mode", "-of", "default=nw=1", source_path},
                       kAlphaProbeTimeoutS)
              .out;
  } catch (const std::exception&) {
    return {};  // no ffprobe, a time-out or a broken pipe: decode with ffmpeg's default decoder
  }
  // One line per entry ("codec_name=vp9", "TAG:alpha_mode=1" in whatever case the file stored the tag).
  out = ascii_lower(std::move(out));
  if (!contains(out, "alpha_mode=1")) return {};
  if (contains(out, "codec_name=vp9")) return {"-c:v", "libvpx-vp9"};
  if (contains(out, "codec_name=vp8")) return {"-c:v", "libvpx"};
  return {};
}

FlattenAlpha _flatten_alpha_args(const std::string& source_path) {
  if (!names_webm(source_path)) return {};
  FlattenAlpha result;
  result.decoder_args = _alpha_decoder_args(source_path);
  if (!result.decoder_args.empty()) result.filters = over_black();
  return result;
}

std::vector<std::string> _flatten_still_alpha_filters(const std::optional<std::string>& pixel_format) {
  if (!pixel_format || !carries_alpha(*pixel_format)) return {};
  return over_black();
}

}  // namespace kovtan::timeline_render
