// The font cache's acceptance check on a downloaded body, then what the engine does with a font it keeps:
// load it at a size and lay out and draw a line of text.
#include <memory>

#include "fuzz_input.h"
#include "text/font.h"
#include "text/font_registry.h"

namespace {
constexpr size_t kMaxInput = 1024 * 1024;  // the largest family files in use are under this
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  using kovtan::motion_graphics::Font;
  const std::string body(kovtan::fuzz::as_text(data, size));
  if (body.size() < kovtan::font_registry::kMinFontBytes || !Font::opens(body)) return 0;
  try {
    auto font = Font::from_bytes(std::make_shared<const std::string>(body), 24);
    (void)font->coverage("Ag \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xe6\x97\xa5", 0.0, 0.0);
  } catch (const kovtan::motion_graphics::FontError&) {
  }
  return 0;
}
