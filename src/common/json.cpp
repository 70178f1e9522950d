#include "common/json.h"

#include <sodium.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/pycompat.h"

namespace kovtan::json {
namespace {

// What tells the three text forms apart.
struct Style {
  std::string_view item_sep;
  std::string_view key_sep;
  bool sort_keys;
  bool ascii_only;       // non-ASCII as \uXXXX (else raw UTF-8)
  bool escape_del;       // DEL as \u007f
  bool nonfinite_words;  // NaN/Infinity/-Infinity as bare words (else refused)
};

// Python's ASCII-only writer escapes DEL too; the canonical form keeps it raw.
constexpr Style kDumps{", ", ": ", false, true, true, false};
constexpr Style kDumpsSorted{", ", ": ", true, true, true, true};
constexpr Style kCanonical{",", ":", true, false, false, false};

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xf];
  out += kHex[(unit >> 8) & 0xf];
  out += kHex[(unit >> 4) & 0xf];
  out += kHex[unit & 0xf];
}

// Short forms where JSON has them; \u00XX for the other controls.
void append_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: append_u_escape(out, c);
  }
}

class Writer {
 public:
  explicit Writer(const Style& style) : style_(style) {}

  std::string run(const Json& value) {
    write(value);
    return std::move(out_);
  }

 private:
  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: write_integer(value.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: write_integer(value.get<std::uint64_t>()); break;
      case Json::value_t::number_float: write_real(value.get<double>()); break;
      case Json::value_t::string: write_string(value.get_ref<const std::string&>()); break;
      case Json::value_t::array: write_array(value); break;
      case Json::value_t::object: write_object(value); break;
      case Json::value_t::binary: throw std::invalid_argument("cannot write a binary value as JSON");
      case Json::value_t::discarded: throw std::invalid_argument("cannot write a discarded value as JSON");
    }
  }

  template <typename Int>
  void write_integer(Int n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }

  void write_real(double d) {
    if (std::isfinite(d)) {
      out_ += pycompat::py_float_str(d);
    } else if (!style_.nonfinite_words) {
      throw std::invalid_argument("cannot write NaN or Infinity as JSON");
    } else if (std::isnan(d)) {
      out_ += "NaN";
    } else {
      out_ += d < 0 ? "-Infinity" : "Infinity";
    }
  }

  void write_array(const Json& value) {
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out_ += style_.item_sep;
      first = false;
      write(item);
    }
    out_ += ']';
  }

  void write_object(const Json& value) {
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(value.size());
    for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
    // Byte order of UTF-8 is code point order, which is how the readers of these texts sort keys.
    if (style_.sort_keys) {
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out_ += style_.item_sep;
      first = false;
      write_string(member->first);
      out_ += style_.key_sep;
      write(member->second);
    }
    out_ += '}';
  }

  void write_string(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    out_ += '"';
    for (std::size_t i = 0; i < length;) {
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) throw std::invalid_argument("cannot write JSON: a text is not valid UTF-8");
      write_code_point(static_cast<std::uint32_t>(c));
    }
    out_ += '"';
  }

  void write_code_point(std::uint32_t c) {
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else if (c < 0x20) {
      append_control(out_, static_cast<unsigned char>(c));
    } else if (c == 0x7f && style_.escape_del) {
      append_u_escape(out_, c);
    } else if (c < 0x80) {
      out_ += static_cast<char>(c);
    } else if (!style_.ascii_only) {
      char buf[4];
      std::size_t n = 0;
      U8_APPEND_UNSAFE(buf, n, c);
      out_.append(buf, n);
    } else if (c < 0x10000) {
      append_u_escape(out_, c);
    } else {
      append_u_escape(out_, 0xd800 + ((c - 0x10000) >> 10));
      append_u_escape(out_, 0xdc00 + ((c - 0x10000) & 0x3ff));
    }
  }

  const Style& style_;
  std::string out_;
};

// Drops the library's "; last read: '...'" tail: it would echo input text (possibly a token) into logs.
std::string short_parse_message(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (auto pos = what.find("; last read"); pos != std::string::npos) what.erase(pos);
  if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
  return "invalid JSON: " + what;
}


// The 16-byte key of the key index's hash, drawn from the system's randomness once per process.
const unsigned char* index_hash_key() {
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key.data();
}

// SipHash-2-4 under the process's own key. The standard library's string hash has a fixed, public seed, so
// anyone can make keys that all share one value of it and crowd one slot of the index, where each new key
// is compared with every one before it; without the key nobody can tell which keys would share a slot.
struct KeyedHash {
  std::size_t operator()(const std::string& text) const noexcept {
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), index_hash_key());
    std::uint64_t value = 0;
    std::memcpy(&value, out.data(), sizeof value);
    return static_cast<std::size_t>(value);
  }
};

// Builds the ordered value from the reader's events. Each open object keeps a hash index of its keys beside
// the ordered members, so a key costs the same however many came before it (the library's own ordered map
// looks keys up one by one, which makes a wide object quadratic), whatever keys an outsider chooses (the
// index's hash is keyed, above). A repeated key keeps its first position and takes the last value, as the
// library's reader does.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { throw std::invalid_argument("invalid JSON: binary values are not JSON text"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = open_.back();
    auto& members = static_cast<Members&>(f.value->get_ref<Json::object_t&>());
    auto [at, fresh] = f.index.try_emplace(k, members.size());
    if (fresh) {
      members.emplace_back(std::move(k), nullptr);
    } else {
      members[at->second].second = nullptr;
    }
    f.slot = &members[at->second].second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    throw std::invalid_argument(short_parse_message(e));
  }

  Json take() { return std::move(root_); }

 private:
  // The ordered map is a vector of members underneath; appending to it directly skips its linear search.
  using Members = Json::object_t::Container;
  struct Frame {
    Json* value = nullptr;
    Json* slot = nullptr;  // where the object's next value goes (set by its key)
    std::unordered_map<std::string, std::size_t, KeyedHash> index;
  };

  // The writers recurse, so a value nested without bound is refused here rather than overflowing later.
  bool open(Json fresh) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      throw std::invalid_argument("invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Frame frame;
    frame.value = place(std::move(fresh));
    open_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // The member slot of the innermost open object, the end of the innermost open array, or the root.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = open_.back();
    if (f.value->is_array()) {
      auto& items = f.value->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  Json root_;
  std::vector<Frame> open_;
};

}  // namespace

std::string dumps(const Json& value) { return Writer(kDumps).run(value); }

std::string dumps_sorted(const Json& value) { return Writer(kDumpsSorted).run(value); }

std::string canonical_json(const Json& value) { return Writer(kCanonical).run(value); }

Json parse_strict(std::string_view text) {
  // The library skips a leading byte-order mark; a strict reader does not.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw std::invalid_argument("invalid JSON: unexpected byte-order mark");
  }
  // The library takes a NUL byte for the end of the input; a raw NUL is never valid JSON anywhere.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw std::invalid_argument("invalid JSON: NUL byte at offset " + std::to_string(nul));
  }
  index_hash_key();  // drawn here, where a failure can still be thrown, rather than inside the hash
  OrderedBuilder builder;
  try {
    Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(short_parse_message(e));
  }
  return builder.take();
}

}  // namespace kovtan::json
