#include "text/builtin_font.h"

// The build names the font file in KOVTAN_BUILTIN_FONT_FILE (a string literal) and its SHA-256 in
// KOVTAN_BUILTIN_FONT_SHA256, so that a compiler cache sees a changed font; the assembler copies the file
// into read-only data.
#if !defined(KOVTAN_BUILTIN_FONT_FILE) || !defined(KOVTAN_BUILTIN_FONT_SHA256)
#error "the build must name the built-in font file and its digest"
#endif

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".globl kovtan_builtin_font_begin\n"
        ".hidden kovtan_builtin_font_begin\n"
        ".globl kovtan_builtin_font_end\n"
        ".hidden kovtan_builtin_font_end\n"
        "kovtan_builtin_font_begin:\n"
        ".incbin \"" KOVTAN_BUILTIN_FONT_FILE "\"\n"
        "kovtan_builtin_font_end:\n"
        ".byte 0\n"
        ".previous\n");

// Keeps the digest in the object, where a cache keyed on the preprocessed source notices it.
[[maybe_unused]] static const char kBuiltinFontDigest[] = KOVTAN_BUILTIN_FONT_SHA256;

extern "C" const char kovtan_builtin_font_begin[];
extern "C" const char kovtan_builtin_font_end[];

namespace kovtan::motion_graphics {

std::string_view builtin_font_bytes() {
  return {kovtan_builtin_font_begin, static_cast<std::size_t>(kovtan_builtin_font_end - kovtan_builtin_font_begin)};
}

}  // namespace kovtan::motion_graphics
