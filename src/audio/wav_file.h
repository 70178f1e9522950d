// RIFF/WAVE files for sample buffers. `write_wav` stores uint8, int16, int32 or int64 samples as integer PCM
// (format tag 1, a 16-byte fmt chunk) and float32 or float64 samples as IEEE float (tag 3, an 18-byte fmt
// chunk and a fact chunk), little-endian, values unchanged. `read_wav` loads a whole RIFF (little-endian) or
// RIFX (big-endian) file: PCM of 1 to 32 bits in 1-4 byte containers (3 bytes returned as int32, sample ×
// 256) and of 64 bits, IEEE float of 32 and 64 bits, and the extensible format whose sub-format is one of
// these. Samples come back unscaled.
// Format errors are std::invalid_argument with messages that never name the file; a size field that does
// not fit its header field is std::out_of_range, raised before the file is opened; files that cannot be
// opened, read or written give std::system_error.
// Thread-safety: pure functions; any thread.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kovtan::audio_dsp {

// Format tags of the "fmt " chunk.
inline constexpr int PCM = 1;
inline constexpr int IEEE_FLOAT = 3;
inline constexpr int EXTENSIBLE = 65534;

using WavSamples = std::variant<std::vector<std::uint8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
                                std::vector<std::int64_t>, std::vector<float>, std::vector<double>>;

// A buffer as read: `samples` frame after frame with the channels of a frame together. `channels` is 1 for a
// one-dimensional buffer (a file that declares at most one channel), else the frame width.
struct WavData {
  long long rate = 0;
  WavSamples samples;
  std::size_t channels = 1;
  // The whole blocks (frames) that the data chunk holds, read or not.
  std::size_t file_frames = 0;

  std::size_t sample_count() const;
  std::size_t frames() const { return sample_count() / channels; }
};

// The element type's name as error messages show it ("int8", "complex128", ...).
template <class T>
constexpr std::string_view dtype_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, long double>) return "float128";
  else if constexpr (std::is_same_v<T, std::complex<float>>) return "complex64";
  else if constexpr (std::is_same_v<T, std::complex<double>>) return "complex128";
  else return "object";
}

// Writes `samples` (frame after frame; `channels` samples per frame, 1 for a one-dimensional buffer) to
// `path`, created or replaced. Throws std::invalid_argument "Unsupported data type 'int8'" for an element
// type the format cannot hold (nothing is written), and for 0 channels or a sample count that does not fill
// whole frames; std::out_of_range when a count does not fit its field (a negative rate fits none).
template <class T>
void write_wav(const std::string& path, long long rate, const std::vector<T>& samples, std::size_t channels = 1);

void write_wav(const std::string& path, long long rate, const WavSamples& samples, std::size_t channels = 1);

// The rate (unchecked) and the samples of the file at `path`. PCM of any depth from 1 to 32 bits is read in
// its whole-byte container (ceil(bits / 8) bytes: 12 bits as int16, 20 bits as the 24-bit int32 form), as
// ffmpeg reads it. Messages: "not a WAV file", "WAV file is missing its fmt or data chunk", "unsupported
// 16-bit float WAV", "unsupported 40-bit PCM WAV", "unsupported WAV format tag 0x0006"; a fmt body under 16
// bytes, a block alignment of 0 and samples that do not fill whole samples or frames are also
// std::invalid_argument. A data chunk that runs past the file's end is read as far as it holds whole
// blocks; one that declares a size of 0 or 0xFFFFFFFF (a streaming writer's) is read to the end of the file.
// The file is read by seeking from chunk to chunk: memory follows the frames returned, never the file.
WavData read_wav(const std::string& path);
// The same, reading at most `max_frames` frames of the data (0: the format is checked, no sample read),
// from frame `first_frame` on (none when it lies past the end).
WavData read_wav(const std::string& path, std::size_t max_frames);
WavData read_wav(const std::string& path, std::size_t first_frame, std::size_t max_frames);

}  // namespace kovtan::audio_dsp
