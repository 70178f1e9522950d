#include "audio/wav_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kovtan::audio_dsp {
namespace {

using Bytes = std::string;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

template <class U>
U checked_field(long long value, const char* field) {
  if (value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<U>::max()) {
    throw std::out_of_range(std::string("WAV ") + field + " " + std::to_string(value) + " does not fit its " +
                            std::to_string(8 * sizeof(U)) + "-bit field");
  }
  return static_cast<U>(value);
}

template <class U>
void put_le(Bytes& out, U value) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The samples' bytes in little-endian order.
template <class T>
Bytes little_endian_bytes(const std::vector<T>& samples) {
  Bytes out(samples.size() * sizeof(T), '\0');
  if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    for (std::size_t i = 0; i < out.size(); i += sizeof(T)) std::reverse(out.begin() + i, out.begin() + i + sizeof(T));
  }
  return out;
}

template <class T>
constexpr bool is_wav_type = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, float> || std::is_same_v<T, double>;

void write_all(std::FILE* f, const Bytes& bytes, const std::string& path) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    throw_errno("cannot write", path);
  }
}

// Reads numbers in the file's byte order.
class Reader {
 public:
  Reader(std::string_view bytes, bool big_endian) : bytes_(bytes), big_(big_endian) {}
  std::uint64_t unsigned_at(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint64_t byte = static_cast<unsigned char>(bytes_[at + i]);
      v |= byte << (8 * (big_ ? width - 1 - i : i));
    }
    return v;
  }
  std::string_view bytes() const { return bytes_; }
  bool big_endian() const { return big_; }

 private:
  std::string_view bytes_;
  bool big_;
};

template <class T>
std::vector<T> decode_fixed(const Reader& data) {
  const std::size_t count = data.bytes().size() / sizeof(T);
  std::vector<T> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t raw = data.unsigned_at(i * sizeof(T), sizeof(T));
    if constexpr (std::is_same_v<T, float>) {
      out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
    } else if constexpr (std::is_same_v<T, double>) {
      out[i] = std::bit_cast<double>(raw);
    } else {
      using U = std::make_unsigned_t<T>;
      out[i] = static_cast<T>(static_cast<U>(raw));
    }
  }
  return out;
}

// 24-bit groups as the upper three bytes of an int32 (the sample times 256).
std::vector<std::int32_t> decode_24(const Reader& data) {
  const std::size_t count = data.bytes().size() / 3;
  std::vector<std::int32_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint32_t>(data.unsigned_at(i * 3, 3));
    out[i] = static_cast<std::int32_t>(v << 8);
  }
  return out;
}

std::string tag_hex(unsigned tag) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", tag);
  return text;
}

WavSamples decode(unsigned tag, unsigned bits, const Reader& data) {
  const unsigned width = bits / 8;
  auto require_whole = [&] {
    if (width == 0 || data.bytes().size() % width != 0) {
      throw std::invalid_argument("WAV data does not hold a whole number of " + std::to_string(bits) +
                                  "-bit samples");
    }
  };
  if (tag == IEEE_FLOAT) {
    if (width != 4 && width != 8) throw std::invalid_argument("unsupported " + std::to_string(bits) + "-bit float WAV");
    require_whole();
    if (width == 4) return decode_fixed<float>(data);
    return decode_fixed<double>(data);
  }
  if (tag == PCM) {
    if (width != 1 && width != 2 && width != 3 && width != 4 && width != 8) {
      throw std::invalid_argument("unsupported " + std::to_string(bits) + "-bit PCM WAV");
    }
    require_whole();
    switch (width) {
      case 1: return decode_fixed<std::uint8_t>(data);
      case 2: return decode_fixed<std::int16_t>(data);
      case 3: return decode_24(data);
      case 4: return decode_fixed<std::int32_t>(data);
      default: return decode_fixed<std::int64_t>(data);
    }
  }
  throw std::invalid_argument("unsupported WAV format tag " + tag_hex(tag));
}

Bytes read_whole_file(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw_errno("cannot open", path);
  Bytes bytes;
  char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) bytes.append(chunk, got);
  if (std::ferror(f.get())) throw_errno("cannot read", path);
  return bytes;
}

}  // namespace

std::size_t WavData::sample_count() const {
  return std::visit([](const auto& v) { return v.size(); }, samples);
}

template <class T>
void write_wav(const std::string& path, long long rate, const std::vector<T>& samples, std::size_t channels) {
  if constexpr (!is_wav_type<T>) {
    throw std::invalid_argument("Unsupported data type '" + std::string(dtype_name<T>()) + "'");
  } else {
    if (channels == 0) throw std::invalid_argument("a WAV buffer needs at least one channel");
    if (samples.size() % channels != 0) {
      throw std::invalid_argument("a WAV buffer of " + std::to_string(channels) + " channels needs whole frames");
    }
    constexpr bool is_float = std::is_floating_point_v<T>;
    constexpr long long width = sizeof(T);
    const long long c = static_cast<long long>(channels);
    const long long frames = static_cast<long long>(samples.size()) / c;
    const long long data_size = static_cast<long long>(samples.size()) * width;

    Bytes body = "WAVE";
    Bytes fmt;
    put_le<std::uint16_t>(fmt, is_float ? IEEE_FLOAT : PCM);
    put_le(fmt, checked_field<std::uint16_t>(c, "channel count"));
    put_le(fmt, checked_field<std::uint32_t>(rate, "sample rate"));
    put_le(fmt, checked_field<std::uint32_t>(rate * width * c, "byte rate"));
    put_le(fmt, checked_field<std::uint16_t>(c * width, "block alignment"));
    put_le<std::uint16_t>(fmt, static_cast<std::uint16_t>(8 * width));
    if (is_float) put_le<std::uint16_t>(fmt, 0);
    body += "fmt ";
    put_le(body, static_cast<std::uint32_t>(fmt.size()));
    body += fmt;
    if (is_float) {
      body += "fact";
      put_le<std::uint32_t>(body, 4);
      put_le(body, checked_field<std::uint32_t>(frames, "frame count"));
    }
    body += "data";
    put_le(body, checked_field<std::uint32_t>(data_size, "data size"));
    const long long riff_size = static_cast<long long>(body.size()) + data_size + (data_size % 2);
    Bytes head = "RIFF";
    put_le(head, checked_field<std::uint32_t>(riff_size, "RIFF size"));

    const Bytes payload = little_endian_bytes(samples);
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) throw_errno("cannot create", path);
    write_all(f.get(), head, path);
    write_all(f.get(), body, path);
    write_all(f.get(), payload, path);
    if (data_size % 2 == 1) write_all(f.get(), Bytes(1, '\0'), path);
    if (std::fclose(f.release()) != 0) throw_errno("cannot write", path);
  }
}

template void write_wav(const std::string&, long long, const std::vector<std::uint8_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::int16_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::int32_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::int64_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<float>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<double>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::int8_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::uint16_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::uint32_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::uint64_t>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<bool>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<long double>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::complex<float>>&, std::size_t);
template void write_wav(const std::string&, long long, const std::vector<std::complex<double>>&, std::size_t);

void write_wav(const std::string& path, long long rate, const WavSamples& samples, std::size_t channels) {
  std::visit([&](const auto& v) { write_wav(path, rate, v, channels); }, samples);
}

WavData read_wav(const std::string& path) {
  const Bytes file = read_whole_file(path);
  const std::string_view all(file);
  const bool riff = all.substr(0, 4) == "RIFF";
  if (all.size() < 12 || (!riff && all.substr(0, 4) != "RIFX") || all.substr(8, 4) != "WAVE") {
    throw std::invalid_argument("not a WAV file");
  }
  const Reader reader(all, !riff);

  std::optional<std::string_view> fmt, data;
  for (std::uint64_t pos = 12; pos + 8 <= all.size();) {
    const std::string_view id = all.substr(pos, 4);
    const std::uint64_t size = reader.unsigned_at(pos + 4, 4);
    const std::string_view chunk_body = all.substr(pos + 8, size);  // cut at the file's end
    if (id == "fmt ") fmt = chunk_body;
    if (id == "data") {
      data = chunk_body;
      break;
    }
    pos += 8 + size + (size % 2);
  }
  if (!fmt || !data) throw std::invalid_argument("WAV file is missing its fmt or data chunk");
  if (fmt->size() < 16) throw std::invalid_argument("WAV fmt chunk is shorter than 16 bytes");

  const Reader f(*fmt, !riff);
  unsigned tag = static_cast<unsigned>(f.unsigned_at(0, 2));
  const auto channels = static_cast<std::size_t>(f.unsigned_at(2, 2));
  const auto rate = static_cast<long long>(f.unsigned_at(4, 4));
  const auto block_align = static_cast<std::size_t>(f.unsigned_at(12, 2));
  const auto bits = static_cast<unsigned>(f.unsigned_at(14, 2));
  if (tag == EXTENSIBLE && fmt->size() >= 26) tag = static_cast<unsigned>(f.unsigned_at(24, 2));
  if (block_align == 0) throw std::invalid_argument("WAV block alignment is 0");

  const std::string_view whole_blocks = data->substr(0, data->size() - data->size() % block_align);
  WavData out;
  out.rate = rate;
  out.samples = decode(tag, bits, Reader(whole_blocks, !riff));
  if (channels > 1) {
    if (out.sample_count() % channels != 0) {
      throw std::invalid_argument("WAV samples do not fill whole frames of " + std::to_string(channels) + " channels");
    }
    out.channels = channels;
  }
  return out;
}

}  // namespace kovtan::audio_dsp
