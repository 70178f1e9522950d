#include "text/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#ifdef KOVTAN_HAVE_RAQM
#include <raqm.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include <opencv2/imgproc.hpp>

#include "common/unicode_text.h"
#include "common/whole_file.h"
#include "common/utf8_text.h"
#include "text/builtin_font.h"
#include "text/emoji.h"
#include "text/mask_paste.h"

namespace kovtan::motion_graphics {
namespace {

constexpr int kBuiltinSizePx = 10;
// Outlines only: embedded bitmaps cannot be placed at sub-pixel positions.
constexpr FT_Int32 kLoadFlags = FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP;
// A colour bitmap face has nothing but its images, in BGRA.
constexpr FT_Int32 kColourLoadFlags = FT_LOAD_DEFAULT | FT_LOAD_COLOR;

// Whether every table that a TrueType or OpenType file lists (each face's, in a collection) lies within its
// bytes. FreeType opens a file cut short as long as its table directory is whole, and then has no outlines to
// draw, so a font cut in transfer or on disk would silently draw nothing. Other containers (WOFF) carry
// their own lengths, which FreeType checks.
bool sfnt_tables_within(std::string_view bytes) {
  const auto number = [&](std::size_t at, std::size_t width) -> std::optional<std::uint32_t> {
    if (at > bytes.size() || bytes.size() - at < width) return std::nullopt;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return n;
  };
  const auto directory_within = [&](std::size_t at) {
    const std::optional<std::uint32_t> tables = number(at + 4, 2);
    if (!tables || *tables == 0) return false;
    for (std::size_t i = 0; i < *tables; ++i) {
      const std::size_t record = at + 12 + 16 * i;
      const std::optional<std::uint32_t> offset = number(record + 8, 4), length = number(record + 12, 4);
      if (!offset || !length || std::uint64_t{*offset} + *length > bytes.size()) return false;
    }
    return true;
  };
  const std::optional<std::uint32_t> tag = number(0, 4);
  if (!tag) return false;
  if (*tag == 0x74746366) {  // "ttcf": a collection, with the offset of each face's directory
    const std::optional<std::uint32_t> faces = number(8, 4);
    if (!faces || *faces == 0) return false;
    for (std::size_t i = 0; i < *faces; ++i) {
      const std::optional<std::uint32_t> at = number(12 + 4 * i, 4);
      if (!at || !directory_within(*at)) return false;
    }
    return true;
  }
  // TrueType 1.0, "OTTO", "true" and "typ1" start one face's directory.
  if (*tag == 0x00010000 || *tag == 0x4F54544F || *tag == 0x74727565 || *tag == 0x74797031) return directory_within(0);
  return true;
}

// Whether a WOFF or WOFF2 container declares at most kMaxFontBytes once inflated: its total font size, the
// sum of its tables' lengths and (WOFF2) of the lengths its one compressed stream inflates to. FreeType
// inflates what the header declares before it checks anything else, so a small download could otherwise
// take a gigabyte of memory. Any other data passes; a container whose directory cannot be read does not.
bool container_sizes_within(std::string_view bytes) {
  const auto number = [&](std::size_t at, std::size_t width) -> std::optional<std::uint64_t> {
    if (at > bytes.size() || bytes.size() - at < width) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return n;
  };
  const std::optional<std::uint64_t> signature = number(0, 4), tables = number(12, 2), total = number(16, 4);
  const bool woff = signature == 0x774F4646, woff2 = signature == 0x774F4632;  // "wOFF", "wOF2"
  if (!woff && !woff2) return true;
  if (!tables || !total || *total > kMaxFontBytes) return false;
  std::uint64_t declared = 0, inflated = 0;
  if (woff) {
    for (std::size_t i = 0; i < *tables; ++i) {
      const std::optional<std::uint64_t> length = number(44 + 20 * i + 12, 4);  // origLength
      if (!length) return false;
      declared += *length;
    }
    return declared <= kMaxFontBytes;
  }
  // WOFF2: one flags byte per table, a tag when the flags name none of the known ones, then the original
  // length and, for a transformed table, the length after the transform, each a UIntBase128.
  std::size_t at = 48;
  const auto base128 = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    for (int i = 0; i < 5; ++i) {
      const std::optional<std::uint64_t> byte = number(at++, 1);
      if (!byte || (i == 0 && *byte == 0x80)) return std::nullopt;
      n = (n << 7) | (*byte & 0x7F);
      if (n > 0xFFFFFFFFu) return std::nullopt;
      if ((*byte & 0x80) == 0) return n;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < *tables; ++i) {
    const std::optional<std::uint64_t> flags = number(at++, 1);
    if (!flags) return false;
    std::uint64_t tag_index = *flags & 0x3F, tag = 0;
    if (tag_index == 0x3F) {
      const std::optional<std::uint64_t> own = number(at, 4);
      if (!own) return false;
      tag = *own;
      at += 4;
    }
    const bool glyf_or_loca = tag_index == 10 || tag_index == 11 || tag == 0x676C7966 || tag == 0x6C6F6361;
    const std::uint64_t version = *flags >> 6;
    const std::optional<std::uint64_t> length = base128();
    if (!length) return false;
    declared += *length;
    std::uint64_t stored = *length;
    if (glyf_or_loca ? version == 0 : version != 0) {
      const std::optional<std::uint64_t> transformed = base128();
      if (!transformed) return false;
      stored = *transformed;
    }
    inflated += stored;
  }
  return declared <= kMaxFontBytes && inflated <= kMaxFontBytes;
}

// One FreeType library for the process. Creating and destroying faces goes through its lock; work on a
// face needs only that face.
struct Library {
  std::mutex mu;
  FT_Library lib = nullptr;
  Library() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
};

Library& library() {
  static Library* l = new Library();  // never destroyed: fonts live until the process ends
  return *l;
}

int64_t floor_div64(int64_t v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); }

// Only a regular file within the bound is read: a device, a pipe or a huge file in a fonts folder would
// otherwise hold the job or fill the memory.
std::string read_file(const std::string& path) {
  try {
    return fsutil::read_whole_file(path, {.max_bytes = kMaxFontBytes});
  } catch (const fsutil::WholeFileError& e) {
    if (e.reason() == fsutil::WholeFileError::Reason::too_large) {
      throw FontError("the font file " + path + " is larger than " + std::to_string(kMaxFontBytes >> 20) + " MiB");
    }
    throw FontError("cannot read the font file " + path);
  }
}

// The bytes of a font file, shared by every size loaded from it while the file stays as it was (same size
// and modification time), so that text drawn at many sizes reads each file once.
std::shared_ptr<const std::string> file_bytes(const std::string& path) {
  struct Entry {
    std::filesystem::file_time_type mtime;
    std::uintmax_t size = 0;
    std::shared_ptr<const std::string> bytes;
  };
  static std::mutex mu;
  static auto* cache = new std::map<std::string, Entry>();
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  auto size = ec ? 0 : std::filesystem::file_size(path, ec);
  if (ec) throw FontError("cannot read the font file " + path);
  {
    std::lock_guard lock(mu);
    auto it = cache->find(path);
    if (it != cache->end() && it->second.mtime == mtime && it->second.size == size) return it->second.bytes;
  }
  auto bytes = std::make_shared<const std::string>(read_file(path));
  std::lock_guard lock(mu);
  (*cache)[path] = Entry{mtime, size, bytes};
  return bytes;
}

// Text of an SFNT name record: UTF-16BE for Unicode and Windows records, bytes as they are otherwise.
std::string sfnt_name_text(const FT_SfntName& n) {
  bool utf16 = n.platform_id == TT_PLATFORM_APPLE_UNICODE ||
               (n.platform_id == TT_PLATFORM_MICROSOFT &&
                (n.encoding_id == TT_MS_ID_UNICODE_CS || n.encoding_id == TT_MS_ID_UCS_4 ||
                 n.encoding_id == TT_MS_ID_SYMBOL_CS));
  if (!utf16) return std::string(reinterpret_cast<const char*>(n.string), n.string_len);
  std::string out;
  for (FT_UInt i = 0; i + 1 < n.string_len; i += 2) {
    char32_t u = (static_cast<char32_t>(n.string[i]) << 8) | n.string[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n.string_len) {
      char32_t lo = (static_cast<char32_t>(n.string[i + 2]) << 8) | n.string[i + 3];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    out += unicode_text::encode_utf8(u);
  }
  return out;
}

// How well a name record suits: English Windows names first, then any Windows, Unicode, Macintosh.
int name_rank(const FT_SfntName& n) {
  if (n.platform_id == TT_PLATFORM_MICROSOFT) return n.language_id == 0x409 ? 0 : 1;
  if (n.platform_id == TT_PLATFORM_APPLE_UNICODE) return 2;
  return 3;
}

std::string face_name(FT_Face face, FT_UInt name_id) {
  std::string best;
  int best_rank = std::numeric_limits<int>::max();
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != name_id) continue;
    if (int rank = name_rank(n); rank < best_rank) {
      best_rank = rank;
      best = sfnt_name_text(n);
    }
  }
  return best;
}

struct GlyphImage {
  int x = 0;  // top-left pixel in the placement's coordinates
  int y = 0;
  int width = 0;
  int height = 0;
  int pitch = 0;
  std::vector<uint8_t> pixels;  // coverage, one byte a pixel
  cv::Mat colour;               // a colour glyph instead: CV_8UC4, R, G, B and coverage (straight)
};

// The code point whose UTF-8 form starts at `offset` of `text` (0 past the end).
char32_t code_point_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return 0;
  return utf8_text::decode_at(text, offset).value;
}

// A colour glyph image of the loaded slot (premultiplied BGRA at the strike's size), scaled by `scale` and
// placed with its pen position at (gx_64, gy_64) on the baseline, on whole pixels.
GlyphImage colour_glyph(const FT_GlyphSlot slot, int64_t gx_64, int64_t gy_64, double scale) {
  const FT_Bitmap& bm = slot->bitmap;
  GlyphImage img;
  if (bm.width == 0 || bm.rows == 0) return img;
  cv::Mat bgra(static_cast<int>(bm.rows), static_cast<int>(bm.width), CV_8UC4);
  for (int row = 0; row < bgra.rows; ++row) {
    const int src_row = bm.pitch >= 0 ? row : bgra.rows - 1 - row;
    const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(src_row) * std::abs(bm.pitch);
    std::copy(src, src + bgra.cols * 4, bgra.ptr<uint8_t>(row));
  }
  const int w = std::max(1, static_cast<int>(std::lround(bgra.cols * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(bgra.rows * scale)));
  cv::Mat scaled;
  // Premultiplied pixels filter without dark fringes; shrinking averages whole areas.
  cv::resize(bgra, scaled, cv::Size(w, h), 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  img.colour = cv::Mat(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y) {
    const cv::Vec4b* in = scaled.ptr<cv::Vec4b>(y);
    cv::Vec4b* out = img.colour.ptr<cv::Vec4b>(y);
    for (int x = 0; x < w; ++x) {
      const int a = in[x][3];
      auto straight = [a](int c) { return static_cast<uint8_t>(a == 0 ? 0 : std::min(255, (c * 255 + a / 2) / a)); };
      out[x] = cv::Vec4b(straight(in[x][2]), straight(in[x][1]), straight(in[x][0]), static_cast<uint8_t>(a));
    }
  }
  img.x = static_cast<int>(std::lround(gx_64 / 64.0 + slot->bitmap_left * scale));
  img.y = static_cast<int>(std::lround(gy_64 / 64.0 - slot->bitmap_top * scale));
  img.width = w;
  img.height = h;
  return img;
}

bool raqm_starts() {
#ifdef KOVTAN_HAVE_RAQM
  static const bool ok = [] {
    raqm_t* rq = raqm_create();
    if (rq == nullptr) return false;
    raqm_destroy(rq);
    return true;
  }();
  return ok;
#else
  return false;
#endif
}

}  // namespace

struct Font::Impl {
  std::shared_ptr<const std::string> bytes;
  FT_Face face = nullptr;
  int size = 0;
  bool builtin = false;
  std::string path;
  std::string instance;
  int64_t ascender_64 = 0;
  bool colour_strikes = false;  // a colour bitmap face, read at a fixed size and scaled
  double strike_scale = 1.0;    // the pixel size over the strike's

  ~Impl() {
    if (face != nullptr) {
      std::lock_guard lock(library().mu);
      FT_Done_Face(face);
    }
  }

  FT_Int32 load_flags() const { return colour_strikes ? kColourLoadFlags : kLoadFlags; }

  void apply_size() {
    int64_t ascender = 0;
    if (colour_strikes) {
      select_strike();
      ascender = std::llround(face->size->metrics.ascender * strike_scale);
    } else {
      if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0)
        throw FontError("the font cannot be set to " + std::to_string(size) + " px");
      ascender = face->size->metrics.ascender;
    }
    // The ascender line in whole pixels, so that glyph rows fall on the same pixels at every origin.
    ascender_64 = (ascender + 63) & ~int64_t{63};
  }

  // The smallest strike at least as large as the size, else the largest.
  void select_strike() {
    int best = -1;
    for (int i = 0; i < face->num_fixed_sizes; ++i) {
      const FT_Pos ppem = face->available_sizes[i].y_ppem;
      if (best < 0) {
        best = i;
        continue;
      }
      const FT_Pos chosen = face->available_sizes[best].y_ppem;
      const bool fits = ppem >= size * 64, chosen_fits = chosen >= size * 64;
      if ((fits && (!chosen_fits || ppem < chosen)) || (!fits && !chosen_fits && ppem > chosen)) best = i;
    }
    if (best < 0 || FT_Select_Size(face, best) != 0 || face->size->metrics.y_ppem == 0)
      throw FontError("the font has no size it can be drawn at");
    strike_scale = static_cast<double>(size) / face->size->metrics.y_ppem;
  }

  // Lengths at the strike's size to lengths at the font's.
  int64_t scaled(int64_t v_64) const { return colour_strikes ? std::llround(v_64 * strike_scale) : v_64; }
  void mark_missing_emoji(TextLayout& layout, std::string_view utf8) const;

  TextLayout layout_basic(std::string_view utf8) const;
  TextLayout layout_complex(std::string_view utf8) const;
  std::vector<GlyphImage> render(const TextLayout& layout, int64_t x_64, int64_t y_64) const;
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;

std::shared_ptr<Font> Font::from_bytes(std::shared_ptr<const std::string> bytes, int size_px) {
  if (size_px <= 0) throw FontError("a font size must be a positive number of pixels");
  if (!bytes || bytes->empty()) throw FontError("the font data is empty");
  if (!container_sizes_within(*bytes)) {
    throw FontError("the font data declares more than " + std::to_string(kMaxFontBytes >> 20) + " MiB of tables");
  }
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  impl->size = size_px;
  {
    Library& l = library();
    std::lock_guard lock(l.mu);
    if (l.lib == nullptr) throw FontError("FreeType could not start");
    if (FT_New_Memory_Face(l.lib, reinterpret_cast<const FT_Byte*>(impl->bytes->data()),
                           static_cast<FT_Long>(impl->bytes->size()), 0, &impl->face) != 0) {
      impl->face = nullptr;
      throw FontError("the data is not a font that can be read");
    }
  }
  if (!FT_IS_SCALABLE(impl->face)) {
    if (!FT_HAS_COLOR(impl->face) || !FT_HAS_FIXED_SIZES(impl->face)) throw FontError("the font has no outlines");
    impl->colour_strikes = true;
  }
  impl->apply_size();
  return std::shared_ptr<Font>(new Font(std::move(impl)));
}

std::shared_ptr<Font> Font::from_file(const std::string& path, int size_px) {
  auto font = from_bytes(file_bytes(path), size_px);
  font->impl_->path = path;
  return font;
}

FontPtr Font::builtin() {
  static const FontPtr font = [] {
    auto bytes = builtin_font_bytes();
    auto f = from_bytes(std::make_shared<const std::string>(bytes), kBuiltinSizePx);
    f->impl_->builtin = true;
    return FontPtr(f);
  }();
  return font;
}

bool Font::opens(const std::string& bytes) {
  if (bytes.empty() || !sfnt_tables_within(bytes) || !container_sizes_within(bytes)) return false;
  Library& l = library();
  std::lock_guard lock(l.mu);
  if (l.lib == nullptr) return false;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(l.lib, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()),
                         0, &face) != 0)
    return false;
  bool usable = FT_IS_SCALABLE(face) && face->num_glyphs > 0;
  FT_Done_Face(face);
  return usable;
}

int Font::size() const { return impl_->size; }
bool Font::is_builtin() const { return impl_->builtin; }
const std::string& Font::path() const { return impl_->path; }
bool Font::shapes_complex_text() const { return !impl_->builtin && raqm_starts(); }
int Font::ascent() const { return static_cast<int>(impl_->ascender_64 / 64); }
const std::string& Font::named_instance() const { return impl_->instance; }

TextLayout Font::Impl::layout_basic(std::string_view utf8) const {
  TextLayout out;
  FT_UInt previous = 0;
  bool kerning = FT_HAS_KERNING(face);
  for (const utf8_text::CodePoint& cp : utf8_text::decode(utf8, utf8_text::Malformed::each_byte)) {
    FT_UInt index = FT_Get_Char_Index(face, cp.value);
    if (kerning && previous != 0 && index != 0) {
      FT_Vector delta{0, 0};
      if (FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &delta) == 0) out.advance_64 += delta.x;
    }
    out.glyphs.push_back({index, out.advance_64, 0, static_cast<uint32_t>(cp.offset)});
    if (FT_Load_Glyph(face, index, load_flags()) == 0) out.advance_64 += face->glyph->advance.x;
    previous = index;
  }
  return out;
}

TextLayout Font::Impl::layout_complex(std::string_view utf8) const {
#ifdef KOVTAN_HAVE_RAQM
  raqm_t* rq = raqm_create();
  if (rq == nullptr) return layout_basic(utf8);
  struct Release {
    raqm_t* rq;
    ~Release() { raqm_destroy(rq); }
  } release{rq};
  bool ok = raqm_set_text_utf8(rq, utf8.data(), utf8.size()) && raqm_set_freetype_face(rq, face) &&
            raqm_set_freetype_load_flags(rq, load_flags()) && raqm_set_par_direction(rq, RAQM_DIRECTION_DEFAULT) &&
            raqm_layout(rq);
  if (!ok) return layout_basic(utf8);
  size_t count = 0;
  raqm_glyph_t* glyphs = raqm_get_glyphs(rq, &count);
  if (glyphs == nullptr && count != 0) return layout_basic(utf8);
  TextLayout out;
  int64_t pen_x = 0, pen_y = 0;
  for (size_t i = 0; i < count; ++i) {
    const raqm_glyph_t& g = glyphs[i];
    // HarfBuzz offsets point up; the layout's y points down.
    out.glyphs.push_back({g.index, pen_x + g.x_offset, pen_y - g.y_offset, g.cluster});
    pen_x += g.x_advance;
    pen_y -= g.y_advance;
  }
  out.advance_64 = pen_x;
  return out;
#else
  return layout_basic(utf8);
#endif
}

void Font::Impl::mark_missing_emoji(TextLayout& layout, std::string_view utf8) const {
  for (PlacedGlyph& g : layout.glyphs) {
    if (g.glyph_index == 0 && is_emoji_character(code_point_at(utf8, g.cluster))) g.drawn = false;
  }
}

TextLayout Font::layout(std::string_view utf8) const {
  if (utf8.empty()) return {};
  // A tab is white space, but fonts rarely map it and would draw their missing-glyph box: it is laid out
  // as the font's space. Both are one byte, so every glyph keeps the byte offset of its text.
  std::string untabbed;
  if (utf8.find('\t') != std::string_view::npos) {
    untabbed.assign(utf8);
    std::replace(untabbed.begin(), untabbed.end(), '\t', ' ');
    utf8 = untabbed;
  }
  TextLayout out = shapes_complex_text() ? impl_->layout_complex(utf8) : impl_->layout_basic(utf8);
  impl_->mark_missing_emoji(out, utf8);
  if (impl_->colour_strikes) {
    for (PlacedGlyph& g : out.glyphs) {
      g.x_64 = impl_->scaled(g.x_64);
      g.y_64 = impl_->scaled(g.y_64);
    }
    out.advance_64 = impl_->scaled(out.advance_64);
  }
  return out;
}

std::vector<GlyphImage> Font::Impl::render(const TextLayout& layout, int64_t x_64, int64_t y_64) const {
  std::vector<GlyphImage> out;
  for (const PlacedGlyph& g : layout.glyphs) {
    if (!g.drawn || FT_Load_Glyph(face, g.glyph_index, load_flags()) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    int64_t gx = x_64 + g.x_64;
    int64_t gy = y_64 + ascender_64 + g.y_64;  // the glyph's baseline point, y down
    if (slot->format == FT_GLYPH_FORMAT_BITMAP && slot->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
      if (GlyphImage img = colour_glyph(slot, gx, gy, strike_scale); img.width > 0) out.push_back(std::move(img));
      continue;
    }
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) continue;
    int64_t ix = floor_div64(gx), iy = floor_div64(gy);
    // The fraction moves the outline itself; FreeType's y points up.
    FT_Outline_Translate(&slot->outline, static_cast<FT_Pos>(gx - ix * 64), -static_cast<FT_Pos>(gy - iy * 64));
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.width == 0 || bm.rows == 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
    GlyphImage img;
    img.x = static_cast<int>(ix) + slot->bitmap_left;
    img.y = static_cast<int>(iy) - slot->bitmap_top;
    img.width = static_cast<int>(bm.width);
    img.height = static_cast<int>(bm.rows);
    img.pitch = img.width;
    img.pixels.resize(static_cast<size_t>(img.width) * img.height);
    int pitch = bm.pitch;
    for (int row = 0; row < img.height; ++row) {
      const uint8_t* src = pitch >= 0 ? bm.buffer + static_cast<ptrdiff_t>(row) * pitch
                                      : bm.buffer + static_cast<ptrdiff_t>(img.height - 1 - row) * -pitch;
      std::copy(src, src + img.width, img.pixels.data() + static_cast<size_t>(row) * img.width);
    }
    out.push_back(std::move(img));
  }
  return out;
}

namespace {

// The union of the glyph images: where glyphs overlap the stronger coverage counts.
Coverage combine(const std::vector<GlyphImage>& images) {
  Coverage c;
  if (images.empty()) return c;
  int left = images[0].x, top = images[0].y;
  int right = left + images[0].width, bottom = top + images[0].height;
  for (const GlyphImage& g : images) {
    left = std::min(left, g.x), top = std::min(top, g.y);
    right = std::max(right, g.x + g.width), bottom = std::max(bottom, g.y + g.height);
  }
  c.mask = cv::Mat::zeros(bottom - top, right - left, CV_8UC1);
  c.x = left;
  c.y = top;
  for (const GlyphImage& g : images) {
    if (!g.colour.empty()) {
      // Where colour glyphs overlap, the more covering one shows.
      if (c.colour.empty()) c.colour = cv::Mat::zeros(c.mask.size(), CV_8UC4);
      for (int row = 0; row < g.height; ++row) {
        cv::Vec4b* dst = c.colour.ptr<cv::Vec4b>(g.y - top + row) + (g.x - left);
        const cv::Vec4b* src = g.colour.ptr<cv::Vec4b>(row);
        for (int col = 0; col < g.width; ++col) {
          if (src[col][3] > dst[col][3]) dst[col] = src[col];
        }
      }
      continue;
    }
    for (int row = 0; row < g.height; ++row) {
      uint8_t* dst = c.mask.ptr<uint8_t>(g.y - top + row) + (g.x - left);
      const uint8_t* src = g.pixels.data() + static_cast<size_t>(row) * g.pitch;
      for (int col = 0; col < g.width; ++col) dst[col] = std::max(dst[col], src[col]);
    }
  }
  return c;
}

int64_t to_64(double v) {
  double scaled = std::round(v * 64.0);
  constexpr double kLimit = static_cast<double>(int64_t{1} << 40);
  if (!std::isfinite(scaled) || std::fabs(scaled) > kLimit) throw FontError("a text position is out of range");
  return static_cast<int64_t>(scaled);
}

}  // namespace

cv::Mat Coverage::ink() const {
  if (colour.empty()) return mask;
  cv::Mat alpha;
  cv::extractChannel(colour, alpha, 3);
  return cv::max(mask, alpha);
}

Coverage Font::coverage(std::string_view utf8, double x, double y) const {
  if (utf8.empty()) return {};
  return combine(impl_->render(layout(utf8), to_64(x), to_64(y)));
}

cv::Mat Font::glyph_mask(std::string_view utf8) const { return coverage(utf8, 0, 0).ink(); }

TextBox Font::text_box(std::string_view utf8) const {
  if (utf8.empty()) return {};
  TextLayout l = layout(utf8);
  Coverage c = combine(impl_->render(l, 0, 0));
  int advance = static_cast<int>(floor_div64(l.advance_64 + 32));
  TextBox box;
  if (c.mask.empty()) {
    box.right = std::max(0, advance);
    return box;
  }
  box.left = std::min(0, c.x);
  box.top = c.y;
  box.right = std::max(advance, c.x + c.mask.cols);
  box.bottom = c.y + c.mask.rows;
  return box;
}

void Font::draw(cv::Mat& rgba, double x, double y, std::string_view utf8, const Rgba& colour) const {
  Coverage c = coverage(utf8, x, y);
  if (c.mask.empty()) return;
  paste_colour_through_mask(rgba, colour, c.mask, c.x, c.y);
  if (!c.colour.empty()) paste_colour_glyphs(rgba, c.colour, colour[3], c.x, c.y);
}

void Font::draw_ink(cv::Mat& rgba, double x, double y, std::string_view utf8, const Rgba& colour) const {
  Coverage c = coverage(utf8, x, y);
  if (c.mask.empty()) return;
  paste_colour_through_mask(rgba, colour, c.ink(), c.x, c.y);
}

bool Font::has_colour_glyphs() const { return impl_->colour_strikes; }

std::vector<std::string> Font::named_instances() const {
  std::vector<std::string> names;
  FT_Face face = impl_->face;
  if (!FT_HAS_MULTIPLE_MASTERS(face)) return names;
  FT_MM_Var* mm = nullptr;
  FT_Library lib = library().lib;
  if (FT_Get_MM_Var(face, &mm) != 0 || mm == nullptr) return names;
  for (FT_UInt i = 0; i < mm->num_namedstyles; ++i) names.push_back(face_name(face, mm->namedstyle[i].strid));
  FT_Done_MM_Var(lib, mm);
  return names;
}

void Font::set_named_instance(const std::string& name) {
  std::vector<std::string> names = named_instances();
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) throw FontError("the font has no named instance '" + name + "'");
  auto index = static_cast<FT_UInt>(it - names.begin()) + 1;
  if (FT_Set_Named_Instance(impl_->face, index) != 0)
    throw FontError("the named instance '" + name + "' cannot be selected");
  impl_->apply_size();  // the instance's own metrics
  impl_->instance = name;
}

}  // namespace kovtan::motion_graphics
