#include "support/colliding_keys.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

namespace kovtan::testing {
namespace {

// The hash's constants: its multiplier and the seed std::hash<std::string> gives it.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;
constexpr std::size_t kKeyBytes = 16;

// x ^ (x >> 47) undoes itself, since 2 × 47 ≥ 64.
constexpr std::uint64_t shift_mix(std::uint64_t x) { return x ^ (x >> 47); }

// The inverse of an odd number modulo 2^64, by Newton's iteration (each round doubles the correct bits).
constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

// What one 8-byte block adds to the state, and the block that adds a given value.
constexpr std::uint64_t mix_block(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr std::uint64_t block_for(std::uint64_t mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; }

// splitmix64: a fixed stream of first halves, so every run makes the same keys.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Eight printable bytes, ' ' to '_'.
std::uint64_t printable_block(std::uint64_t& state) {
  return (next_random(state) & 0x3f3f3f3f3f3f3f3fULL) + 0x2020202020202020ULL;
}

// Whether every byte is 1 to 127: no high bit set, and no zero byte.
bool bytes_between_1_and_127(std::uint64_t block) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  return (block & kHigh) == 0 && ((block - kLow) & ~block & kHigh) == 0;
}

std::string key_of(std::uint64_t first, std::uint64_t second) {
  // The hash loads its blocks in the machine's byte order; so does memcpy.
  std::string key(kKeyBytes, '\0');
  std::memcpy(key.data(), &first, 8);
  std::memcpy(key.data() + 8, &second, 8);
  return key;
}

}  // namespace

std::vector<std::string> colliding_keys(std::size_t n) {
  // After the first block the state is (s0 ^ mix(first)) × kMul; the second block must mix to that state
  // itself, so the state after it is 0 × kMul = 0 for every key, and so is the final hash's input.
  const std::uint64_t start = kSeed ^ (kKeyBytes * kMul);
  std::vector<std::string> keys;
  keys.reserve(n);
  std::uint64_t state = 57;
  while (keys.size() < n) {
    const std::uint64_t first = printable_block(state);
    const std::uint64_t second = block_for((start ^ mix_block(first)) * kMul);
    if (bytes_between_1_and_127(second)) keys.push_back(key_of(first, second));
  }
  const std::size_t shared = std::hash<std::string>{}(keys.front());
  if (!std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return std::hash<std::string>{}(k) == shared; })) {
    throw std::logic_error("this standard library's string hash is not the one these keys are made for");
  }
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) {
    throw std::logic_error("two of the keys are equal");
  }
  return keys;
}

std::vector<std::string> ordinary_keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    key.resize(kKeyBytes, '_');
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string object_text(const std::vector<std::string>& keys, const std::string& first_members) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "{" + first_members;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 || !first_members.empty()) text += ',';
    text += '"';
    for (const char c : keys[i]) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
        text += c;
      } else {
        text += "\\u00";
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
      }
    }
    text += "\":" + std::to_string(i);
  }
  return text + "}";
}

}  // namespace kovtan::testing
