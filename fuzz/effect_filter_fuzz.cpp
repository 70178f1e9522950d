// The check on effect filter texts from a project document. Property: a text it accepts is, as ffmpeg reads
// it, a chain of allowed effect filters none of whose options (named, or by position) reads or writes a
// file, and none of whose option names makes ffmpeg read the value from a file.
#include <algorithm>
#include <array>

#include "common/errors.h"
#include "ffmpeg_text.h"
#include "fuzz_input.h"
#include "render/filter_guard.h"

namespace {

constexpr size_t kMaxInput = 4096;

// Options that name a file, with their place among the filter's positional options (ffmpeg 5.1 and later).
struct FileOption {
  std::string_view filter;
  std::string_view option;
  size_t position;
};
constexpr std::array<FileOption, 3> kFileOptions = {{
    {"lut3d", "file", 0},
    {"curves", "psfile", 6},
    {"curves", "plot", 7},
}};

void check_accepted(std::string_view text) {
  const auto chain = kovtan::fuzz::ffmpeg_chain(text);
  if (!chain) kovtan::fuzz::property_broken("an accepted text is not a plain chain");
  for (const auto& filter : *chain) {
    if (!kovtan::timeline_render::is_effect_filter_name(filter.name))
      kovtan::fuzz::property_broken("an accepted text uses a filter outside the effect list");
    for (size_t i = 0; i < filter.options.size(); ++i) {
      const auto& option = filter.options[i];
      if (option.key && option.key->find('/') != std::string::npos)
        kovtan::fuzz::property_broken("an accepted text reads an option value from a file");
      for (const auto& file : kFileOptions) {
        if (file.filter != filter.name) continue;
        const bool named = option.key && *option.key == file.option;
        const bool by_position = !option.key && i == file.position &&
                                 std::none_of(filter.options.begin(), filter.options.begin() + i,
                                              [](const auto& o) { return o.key.has_value(); });
        if (named || by_position) kovtan::fuzz::property_broken("an accepted text names a file");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text = kovtan::fuzz::as_text(data, size);
  try {
    kovtan::timeline_render::check_effect_filter_text(text, "clip_1");
  } catch (const kovtan::RenderError&) {
    return 0;
  }
  check_accepted(text);
  return 0;
}
