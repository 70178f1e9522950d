#include "audio/wav_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "support/build_cache.h"
#include "support/test_paths.h"

namespace kovtan::audio_dsp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

Bytes le(std::uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
Bytes be(std::uint64_t v, int width) {
  Bytes out = le(v, width);
  return Bytes(out.rbegin(), out.rend());
}

Bytes chunk(const Bytes& id, const Bytes& body, std::uint32_t declared) { return id + le(declared, 4) + body; }
Bytes chunk(const Bytes& id, const Bytes& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size())) + (body.size() % 2 ? Bytes(1, '\0') : "");
}

// A 16-byte little-endian fmt body.
Bytes fmt_body(unsigned tag, unsigned channels, unsigned rate, unsigned block, unsigned bits) {
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(bits, 2);
}

Bytes riff(const Bytes& chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }

class WavFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/wav"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Bytes contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(WavFile, WrittenFilesMatchTheFormatByteForByte) {
  const std::string silence = dir_ + "/silence.wav";
  write_wav(silence, 44100, std::vector<float>(44100, 0.0f));
  const Bytes float_head = "RIFF" + le(176450, 4) + "WAVE" + "fmt " + le(18, 4) + le(3, 2) + le(1, 2) + le(44100, 4) +
                           le(176400, 4) + le(4, 2) + le(32, 2) + le(0, 2) + "fact" + le(4, 4) + le(44100, 4) +
                           "data" + le(176400, 4);
  EXPECT_EQ(contents(silence), float_head + Bytes(176400, '\0'));
  EXPECT_EQ(fs::file_size(silence), 176458u);

  const std::string stereo = dir_ + "/stereo.wav";
  write_wav(stereo, 8000, std::vector<std::int16_t>{1, -1, 2, -2}, 2);
  const Bytes pcm_head = "RIFF" + le(44, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(8000, 4) +
                         le(32000, 4) + le(4, 2) + le(16, 2) + "data" + le(8, 4);
  EXPECT_EQ(contents(stereo), pcm_head + Bytes("\x01\x00\xFF\xFF\x02\x00\xFE\xFF", 8));
  EXPECT_EQ(fs::file_size(stereo), 52u);

  const std::string bytes = dir_ + "/u8.wav";
  write_wav(bytes, 100, std::vector<std::uint8_t>{0, 128, 255});
  const Bytes odd = contents(bytes);
  EXPECT_EQ(odd.size(), 48u);
  EXPECT_EQ(odd.substr(4, 4), le(40, 4));
  EXPECT_EQ(odd.substr(40, 4), le(3, 4));                       // the data size leaves the pad out
  EXPECT_EQ(odd.substr(44), Bytes("\x00\x80\xFF\x00", 4));     // samples, then one zero pad byte
}

TEST_F(WavFile, UnsupportedElementTypesWriteNothing) {
  const std::string path = dir_ + "/never.wav";
  auto message = [&](auto samples) {
    try {
      write_wav(path, 44100, samples);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(std::vector<std::int8_t>{1}), "Unsupported data type 'int8'");
  EXPECT_EQ(message(std::vector<bool>{true}), "Unsupported data type 'bool'");
  EXPECT_EQ(message(std::vector<std::uint16_t>{1}), "Unsupported data type 'uint16'");
  EXPECT_EQ(message(std::vector<std::complex<double>>{1.0}), "Unsupported data type 'complex128'");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(WavFile, CountsThatDoNotFitTheirFieldsFailBeforeTheFileIsOpened) {
  const std::string path = dir_ + "/range.wav";
  EXPECT_THROW(write_wav(path, -1, std::vector<std::int16_t>{1}), std::out_of_range);
  EXPECT_THROW(write_wav(path, 1LL << 32, std::vector<std::int16_t>{1}), std::out_of_range);
  EXPECT_THROW(write_wav(path, 1LL << 30, std::vector<double>{1}), std::out_of_range);  // byte rate
  EXPECT_THROW(write_wav(path, 8000, std::vector<std::int16_t>(70000), 70000), std::out_of_range);
  EXPECT_THROW(write_wav(path, 8000, std::vector<std::int16_t>{1, 2, 3}, 2), std::invalid_argument);
  EXPECT_FALSE(fs::exists(path));
}

template <class T>
void expect_round_trip(const std::string& path, const std::vector<T>& samples, std::size_t channels) {
  write_wav(path, 22050, samples, channels);
  const WavData back = read_wav(path);
  EXPECT_EQ(back.rate, 22050);
  EXPECT_EQ(back.channels, channels);
  ASSERT_TRUE(std::holds_alternative<std::vector<T>>(back.samples)) << dtype_name<T>();
  EXPECT_EQ(std::get<std::vector<T>>(back.samples), samples) << dtype_name<T>();
}

TEST_F(WavFile, EveryWrittenTypeReadsBackUnchanged) {
  const std::string p = dir_ + "/trip.wav";
  for (std::size_t channels : {1u, 2u, 3u}) {
    SCOPED_TRACE(channels);
    expect_round_trip<std::uint8_t>(p, {0, 1, 127, 128, 254, 255}, channels);
    expect_round_trip<std::int16_t>(p, {-32768, -1, 0, 1, 32767, 7}, channels);
    expect_round_trip<std::int32_t>(p, {std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 5, 2147483647}, channels);
    expect_round_trip<std::int64_t>(p, {std::numeric_limits<std::int64_t>::min(), -1, 0, 1, 5, 9}, channels);
    expect_round_trip<float>(p, {-1.5f, -0.0f, 0.0f, 0.25f, 1e-30f, 3.0e38f}, channels);
    expect_round_trip<double>(p, {-1.5, -0.0, 0.0, 0.25, 1e-300, 1e300}, channels);
  }
}

TEST_F(WavFile, ReaderHandlesTheFormatsVariants) {
  const Bytes pcm16 = fmt_body(1, 1, 8000, 2, 16);
  struct Case {
    const char* name;
    Bytes file;
    WavSamples samples;
    std::size_t channels;
  };
  const Case cases[] = {
      {"24-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 3, 24)) + chunk("data", Bytes("\x01\x00\x80", 3))),
       std::vector<std::int32_t>{-2147483392}, 1},
      {"RIFX 16-bit",
       "RIFX" + be(36, 4) + "WAVE" + "fmt " + be(16, 4) + be(1, 2) + be(1, 2) + be(8000, 4) + be(16000, 4) + be(2, 2) +
           be(16, 2) + "data" + be(4, 4) + be(0x1234, 2) + be(0xFFFE, 2),
       std::vector<std::int16_t>{0x1234, -2}, 1},
      {"RIFX 24-bit",
       "RIFX" + be(0, 4) + "WAVE" + "fmt " + be(16, 4) + be(1, 2) + be(1, 2) + be(8000, 4) + be(24000, 4) + be(3, 2) +
           be(24, 2) + "data" + be(3, 4) + Bytes("\x80\x00\x01", 3),
       std::vector<std::int32_t>{-2147483392}, 1},
      {"LIST of odd size before fmt",
       riff(chunk("LIST", "abcde") + chunk("fmt ", pcm16) + chunk("data", le(7, 2) + le(65535, 2))),
       std::vector<std::int16_t>{7, -1}, 1},
      {"data declared past the end, partial block dropped",
       riff(chunk("fmt ", fmt_body(1, 2, 8000, 4, 16)) + chunk("data", le(1, 2) + le(2, 2) + le(3, 2), 400)),
       std::vector<std::int16_t>{1, 2}, 2},
      {"extensible PCM", riff(chunk("fmt ", fmt_body(65534, 1, 8000, 2, 16) + le(22, 2) + le(16, 2) + le(0, 4) +
                                                le(1, 2) + Bytes(14, 'x')) +
                              chunk("data", le(5, 2))),
       std::vector<std::int16_t>{5}, 1},
      {"float64", riff(chunk("fmt ", fmt_body(3, 1, 8000, 8, 64)) + chunk("data", le(0x3FF8000000000000ULL, 8))),
       std::vector<double>{1.5}, 1},
      // Depths below a whole container read as that container, as ffmpeg reads them.
      {"12-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 12)) +
                      chunk("data", le(0, 2) + le(16, 2) + le(0xFFF0, 2) + le(0x7FF0, 2) + le(0x8000, 2) + le(1232, 2))),
       std::vector<std::int16_t>{0, 16, -16, 32752, -32768, 1232}, 1},
      {"20-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 3, 20)) + chunk("data", Bytes("\x00\x10\x80\xf0\xff\x7f", 6))),
       std::vector<std::int32_t>{-2146435072, 2147479552}, 1},
      {"4-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 1, 4)) + chunk("data", Bytes("\x80\xf0", 2))),
       std::vector<std::uint8_t>{0x80, 0xf0}, 1},
      {"31-bit stereo", riff(chunk("fmt ", fmt_body(1, 2, 8000, 8, 31)) + chunk("data", le(2, 4) + le(0xFFFFFFFE, 4))),
       std::vector<std::int32_t>{2, -2}, 2},
      // A streaming writer's data size of 0: the samples that follow are read to the end.
      {"data size 0", riff(chunk("fmt ", pcm16) + chunk("data", le(3, 2) + le(4, 2) + le(5, 2), 0)),
       std::vector<std::int16_t>{3, 4, 5}, 1},
      {"chunks after data are never read",
       riff(chunk("fmt ", pcm16) + chunk("data", le(9, 2)) + chunk("fmt ", fmt_body(6, 1, 1, 1, 8))),
       std::vector<std::int16_t>{9}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WavData wav = read_wav(put("case.wav", c.file));
    EXPECT_EQ(wav.rate, 8000);
    EXPECT_EQ(wav.samples, c.samples);
    EXPECT_EQ(wav.channels, c.channels);
  }
}

TEST_F(WavFile, OnlyTheFramesAskedForAreRead) {
  // A 200 MB data chunk on a sparse file: reading its first frames costs those frames.
  const std::string path = put("long.wav", riff(chunk("fmt ", fmt_body(1, 2, 48000, 4, 16)) +
                                                chunk("data", le(1, 2) + le(2, 2) + le(3, 2) + le(4, 2), 200'000'000)));
  fs::resize_file(path, 200'000'044);
  const WavData two = read_wav(path, 2);
  EXPECT_EQ(two.samples, (WavSamples{std::vector<std::int16_t>{1, 2, 3, 4}}));
  EXPECT_EQ(two.channels, 2u);
  EXPECT_EQ(two.rate, 48000);
  const WavData none = read_wav(path, 0);
  EXPECT_EQ(none.sample_count(), 0u);
  EXPECT_EQ(read_wav(path, 3).frames(), 3u);
  // The format is still checked when no frame is read.
  EXPECT_THROW(read_wav(put("bad.wav", riff(chunk("fmt ", fmt_body(6, 1, 8000, 2, 16)) + chunk("data", Bytes(2, 'x')))), 0),
               std::invalid_argument);
}

TEST_F(WavFile, MalformedFilesGiveTheirMessages) {
  const Bytes pcm16 = fmt_body(1, 1, 8000, 2, 16);
  const Bytes data = chunk("data", le(1, 2) + le(2, 2));
  const std::pair<Bytes, std::string> cases[] = {
      {"RIFF" + le(4, 4) + "AVI " + chunk("fmt ", pcm16), "not a WAV file"},
      {Bytes("RIFF\x04\x00\x00\x00WA", 10), "not a WAV file"},
      {"", "not a WAV file"},
      {riff(data + chunk("fmt ", pcm16)), "WAV file is missing its fmt or data chunk"},
      {riff(chunk("fmt ", pcm16)), "WAV file is missing its fmt or data chunk"},
      {riff(chunk("fmt ", fmt_body(65534, 1, 8000, 2, 16) + le(6, 2) + Bytes(6, '\0')) + data),
       "unsupported WAV format tag 0xfffe"},
      {riff(chunk("fmt ", fmt_body(6, 1, 8000, 2, 16)) + data), "unsupported WAV format tag 0x0006"},
      {riff(chunk("fmt ", fmt_body(3, 1, 8000, 2, 16)) + data), "unsupported 16-bit float WAV"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 5, 40)) + chunk("data", Bytes(10, '\0'))), "unsupported 40-bit PCM WAV"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 0, 0)) + data), "WAV block alignment is 0"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 0)) + data), "unsupported 0-bit PCM WAV"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 5, 33)) + chunk("data", Bytes(10, '\0'))), "unsupported 33-bit PCM WAV"},
      {riff(chunk("fmt ", pcm16.substr(0, 14)) + data), "WAV fmt chunk is shorter than 16 bytes"},
      {riff(chunk("fmt ", pcm16, 40)), "WAV file is missing its fmt or data chunk"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 0, 16)) + data), "WAV block alignment is 0"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 3, 16)) + data), "WAV data does not hold a whole number of 16-bit samples"},
      {riff(chunk("fmt ", fmt_body(1, 2, 8000, 2, 16)) + chunk("data", Bytes(6, '\0'))),
       "WAV samples do not fill whole frames of 2 channels"},
  };
  for (const auto& [bytes, message] : cases) {
    try {
      read_wav(put("bad.wav", bytes));
      ADD_FAILURE() << "no error for " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(read_wav(dir_ + "/missing.wav"), std::system_error);
}

}  // namespace
}  // namespace kovtan::audio_dsp
