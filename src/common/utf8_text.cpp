#include "common/utf8_text.h"

#include <cstdint>

namespace kovtan::utf8_text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// What a lead byte allows: the sequence length and the range of the second byte, which is where overlong
// forms, surrogates and values past U+10FFFF are told apart.
struct Lead {
  std::size_t length = 0;  // 0: no lead byte
  std::uint8_t second_lo = 0x80, second_hi = 0xBF;
  char32_t bits = 0;
};

Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF, static_cast<char32_t>(b & 0x1F)};
  if (b == 0xE0) return {3, 0xA0, 0xBF, 0};    // no overlong forms
  if (b == 0xED) return {3, 0x80, 0x9F, 0xD};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF, static_cast<char32_t>(b & 0x0F)};
  if (b == 0xF0) return {4, 0x90, 0xBF, 0};  // no overlong forms
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF, static_cast<char32_t>(b & 0x07)};
  if (b == 0xF4) return {4, 0x80, 0x8F, 4};  // nothing past U+10FFFF
  return {};
}

}  // namespace

Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  const Lead lead = lead_of(b0);
  if (lead.length == 0) return {kReplacement, 1, false};
  char32_t value = lead.bits;
  std::size_t taken = 1;
  for (; taken < lead.length && i + taken < bytes.size(); ++taken) {
    const std::uint8_t b = byte(i + taken);
    const bool fits = taken == 1 ? (b >= lead.second_lo && b <= lead.second_hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    value = (value << 6) | (b & 0x3F);
  }
  if (taken < lead.length) return {kReplacement, taken, false};
  return {value, taken, true};
}

std::vector<CodePoint> decode(std::string_view bytes, Malformed malformed) {
  std::vector<CodePoint> out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (!d.valid && malformed == Malformed::each_byte) d.length = 1;
    out.push_back({d.value, i, d.length});
    i += d.length;
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string valid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
      i += d.length;
    } else {
      out += kReplacementUtf8;
      ++i;
    }
  }
  return out;
}

}  // namespace kovtan::utf8_text
