#include "audio/wav_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/types.h>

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

// Writes the samples' bytes in little-endian order, a piece at a time: a whole mix is never copied.
template <class T>
void write_little_endian(std::FILE* f, const std::vector<T>& samples, const std::string& path) {
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  Bytes piece;
  for (std::size_t at = 0; at < samples.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, samples.size() - at);
    piece.resize(n * sizeof(T));
    std::memcpy(piece.data(), samples.data() + at, piece.size());
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      for (std::size_t i = 0; i < piece.size(); i += sizeof(T)) {
        std::reverse(piece.begin() + i, piece.begin() + i + sizeof(T));
      }
    }
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) throw_errno("cannot write", path);
  }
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
  auto require_whole = [&](unsigned width) {
    if (width == 0 || data.bytes().size() % width != 0) {
      throw std::invalid_argument("WAV data does not hold a whole number of " + std::to_string(bits) +
                                  "-bit samples");
    }
  };
  if (tag == IEEE_FLOAT) {
    const unsigned width = bits / 8;
    if (width != 4 && width != 8) throw std::invalid_argument("unsupported " + std::to_string(bits) + "-bit float WAV");
    require_whole(width);
    if (width == 4) return decode_fixed<float>(data);
    return decode_fixed<double>(data);
  }
  if (tag == PCM) {
    // Any depth up to 32 bits sits in the smallest whole-byte container that holds it (12 bits in two bytes,
    // 20 in three), its valid bits at the top, and is read as that container, as ffmpeg reads it.
    if (bits < 1 || (bits > 32 && bits != 64)) {
      throw std::invalid_argument("unsupported " + std::to_string(bits) + "-bit PCM WAV");
    }
    const unsigned width = (bits + 7) / 8;
    require_whole(width);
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

// Random access to an open file of known size; a read past the end gives what there is.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "rb")) {
    if (!f_) throw_errno("cannot open", path);
    if (fseeko(f_.get(), 0, SEEK_END) != 0) throw_errno("cannot read", path);
    const off_t end = ftello(f_.get());
    if (end < 0) throw_errno("cannot read", path);
    size_ = static_cast<std::uint64_t>(end);
  }
  std::uint64_t size() const { return size_; }
  Bytes read(std::uint64_t at, std::uint64_t count) {
    if (at >= size_) return {};
    count = std::min(count, size_ - at);
    Bytes out(static_cast<std::size_t>(count), '\0');
    if (fseeko(f_.get(), static_cast<off_t>(at), SEEK_SET) != 0) throw_errno("cannot read", path_);
    const std::size_t got = count ? std::fread(out.data(), 1, out.size(), f_.get()) : 0;
    if (std::ferror(f_.get())) throw_errno("cannot read", path_);
    out.resize(got);
    return out;
  }

 private:
  std::string path_;
  File f_;
  std::uint64_t size_ = 0;
};

// The bytes of the fmt body this reader looks at: the basic 16 and the extensible format's sub-format tag.
constexpr std::uint64_t kFmtBytesRead = 64;
// Data chunk sizes that streaming writers leave behind when they cannot go back: read to the end of file.
constexpr std::uint64_t kUnknownSizes[] = {0, 0xFFFFFFFF};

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

    File f(std::fopen(path.c_str(), "wb"));
    if (!f) throw_errno("cannot create", path);
    write_all(f.get(), head, path);
    write_all(f.get(), body, path);
    write_little_endian(f.get(), samples, path);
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

WavData read_wav(const std::string& path) { return read_wav(path, std::numeric_limits<std::size_t>::max()); }

WavData read_wav(const std::string& path, std::size_t max_frames) { return read_wav(path, 0, max_frames); }

WavData read_wav(const std::string& path, std::size_t first_frame, std::size_t max_frames) {
  FileBytes file(path);
  const Bytes head = file.read(0, 12);
  const std::string_view all(head);
  const bool riff = all.substr(0, 4) == "RIFF";
  if (all.size() < 12 || (!riff && all.substr(0, 4) != "RIFX") || all.substr(8, 4) != "WAVE") {
    throw std::invalid_argument("not a WAV file");
  }

  // Chunk headers are walked with seeks: only the fmt body and the frames asked for are read.
  std::optional<Bytes> fmt;
  std::uint64_t fmt_size = 0, data_at = 0, data_size = 0;
  bool has_data = false;
  for (std::uint64_t pos = 12; pos + 8 <= file.size();) {
    const Bytes chunk_head = file.read(pos, 8);
    const Reader header(chunk_head, !riff);
    const std::string_view id = std::string_view(chunk_head).substr(0, 4);
    const std::uint64_t size = header.unsigned_at(4, 4);
    const std::uint64_t available = std::min(size, file.size() - (pos + 8));  // cut at the file's end
    if (id == "fmt ") {
      fmt = file.read(pos + 8, std::min(available, kFmtBytesRead));
      fmt_size = available;
    }
    if (id == "data") {
      has_data = true;
      data_at = pos + 8;
      const bool unknown = std::find(std::begin(kUnknownSizes), std::end(kUnknownSizes), size) != std::end(kUnknownSizes);
      data_size = unknown ? file.size() - data_at : available;
      break;
    }
    pos += 8 + size + (size % 2);
  }
  if (!fmt || !has_data) throw std::invalid_argument("WAV file is missing its fmt or data chunk");
  if (fmt_size < 16) throw std::invalid_argument("WAV fmt chunk is shorter than 16 bytes");

  const Reader f(*fmt, !riff);
  unsigned tag = static_cast<unsigned>(f.unsigned_at(0, 2));
  const auto channels = static_cast<std::size_t>(f.unsigned_at(2, 2));
  const auto rate = static_cast<long long>(f.unsigned_at(4, 4));
  const auto block_align = static_cast<std::size_t>(f.unsigned_at(12, 2));
  const auto bits = static_cast<unsigned>(f.unsigned_at(14, 2));
  if (tag == EXTENSIBLE && fmt_size >= 26) tag = static_cast<unsigned>(f.unsigned_at(24, 2));
  if (block_align == 0) throw std::invalid_argument("WAV block alignment is 0");

  const std::uint64_t frames = data_size / block_align;
  const std::uint64_t first = std::min<std::uint64_t>(first_frame, frames);
  const std::uint64_t count = std::min<std::uint64_t>(frames - first, max_frames);
  const Bytes data = file.read(data_at + first * block_align, count * block_align);
  const std::string_view whole_blocks = std::string_view(data).substr(0, data.size() - data.size() % block_align);
  WavData out;
  out.rate = rate;
  out.file_frames = static_cast<std::size_t>(frames);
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
