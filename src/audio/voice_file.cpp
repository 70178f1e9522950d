#include "audio/voice_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "audio/audio_dsp.h"
#include "audio/wav_file.h"
#include "common/fsutil.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"

namespace kovtan::audio_synth {
namespace {

constexpr std::size_t kWholeFile = kVoiceWholeFile;

namespace fs = std::filesystem;

struct AllowedRoots {
  std::mutex mu;
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

AllowedRoots& allowed_roots() {
  static AllowedRoots roots;
  return roots;
}

// The real form of an allowed root as it is now (the folder may be reached through a link).
fs::path real_root(const std::string& root) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(root, ec), ec);
  return ec ? fs::path() : real;
}

bool is_within(const fs::path& file, const fs::path& folder) {
  if (folder.empty()) return false;
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

// A temporary WAV whose name no other file bears: created empty here, written over by ffmpeg, always removed.
class TemporaryWav {
 public:
  TemporaryWav() {
    std::string pattern = (fs::path(fsutil::temp_dir()) / "voice_XXXXXX.wav").string();
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::runtime_error("Could not create a temporary file for a voice file: " + pattern);
    ::close(fd);
    path_ = pattern;
  }
  ~TemporaryWav() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TemporaryWav(const TemporaryWav&) = delete;
  TemporaryWav& operator=(const TemporaryWav&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

template <class T>
float full_scale() {
  return static_cast<float>(std::numeric_limits<T>::max());
}

// Channels averaged, then integer samples brought to ±1.
template <class T>
Signal mono_float(const std::vector<T>& samples, std::size_t channels) {
  const std::size_t frames = samples.size() / channels;
  Signal out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float v;
    if (channels == 1) {
      v = static_cast<float>(samples[i]);
    } else {
      double sum = 0.0;
      for (std::size_t c = 0; c < channels; ++c) sum += static_cast<double>(samples[i * channels + c]);
      v = static_cast<float>(sum / static_cast<double>(channels));
    }
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      v = (v - 128.0f) / 128.0f;
    } else if constexpr (std::is_integral_v<T>) {
      v = v / full_scale<T>();
    }
    out[i] = v;
  }
  return out;
}

// Seconds of output that hold `max_samples` at SAMPLE_RATE, a millisecond over (the reader cuts exactly).
std::string output_seconds(std::size_t max_samples) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(max_samples) / SAMPLE_RATE + 0.001);
  return text;
}

// Has ffmpeg decode `real_path` and bring it to mono float32 at SAMPLE_RATE in `out`, a temporary WAV,
// stopping once `max_samples` are out. ffmpeg's resampler works through the file a block at a time, so
// memory stays small whatever the file's length. `mix` is the -af downmix, or "" for -ac 1.
void convert_voice(const std::string& real_path, const std::string& mix, std::size_t max_samples,
                   const TemporaryWav& out) {
  std::vector<std::string> cmd = {"ffmpeg", "-y", "-nostdin", "-i", real_path, "-map", "0:a:0"};
  if (max_samples != kWholeFile) {
    cmd.push_back("-t");
    cmd.push_back(output_seconds(max_samples));
  }
  if (mix.empty()) {
    // ffmpeg normalises its mono downmix only for integer output; asked to, it does so for float too, so a
    // stereo pair is averaged as the 16-bit conversion always did.
    cmd.insert(cmd.end(), {"-ac", "1", "-rematrix_maxval", "1"});
  } else {
    cmd.insert(cmd.end(), {"-af", mix});
  }
  cmd.insert(cmd.end(), {"-ar", std::to_string(SAMPLE_RATE), "-c:a", "pcm_f32le", "-f", "wav", out.path()});
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw std::runtime_error("Could not transcode voice file to WAV: " + result.error().value_or(""));
  }
}

// The average of every channel, as the direct reader takes it (ffmpeg's own mono downmix weighs a stereo
// pair by 0.707 each).
std::string average_of_channels(std::size_t channels) {
  if (channels <= 1) return "anull";
  char gain[32];
  std::snprintf(gain, sizeof gain, "%.17g", 1.0 / static_cast<double>(channels));
  std::string text = "pan=mono|c0=";
  for (std::size_t c = 0; c < channels; ++c) {
    if (c) text += "+";
    text += gain + std::string("*c") + std::to_string(c);
  }
  return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void allow_voice_files(const std::vector<std::string>& folders, const std::map<std::string, std::string>& local_files) {
  AllowedRoots& roots = allowed_roots();
  std::lock_guard lock(roots.mu);
  roots.folders.clear();
  roots.files.clear();
  for (const std::string& folder : folders) {
    if (!folder.empty()) roots.folders.push_back(folder);
  }
  for (const auto& [asset_id, path] : local_files) {
    if (!path.empty()) roots.files.push_back(path);
  }
}

void clear_voice_file_access() { allow_voice_files({}, {}); }

VoiceFileAccess voice_file_access() {
  AllowedRoots& roots = allowed_roots();
  std::lock_guard lock(roots.mu);
  return VoiceFileAccess{roots.folders, roots.files};
}

void restore_voice_file_access(VoiceFileAccess access) {
  AllowedRoots& roots = allowed_roots();
  std::lock_guard lock(roots.mu);
  roots.folders = std::move(access.folders);
  roots.files = std::move(access.files);
}

std::string _allowed_voice_path(const std::string& audio_path) {
  if (audio_path.find("://") != std::string::npos) {
    throw VoiceFileRefused("a URL, not a file on this computer");
  }
  std::error_code ec;
  const fs::path real = fs::canonical(audio_path, ec);
  if (ec) throw VoiceFileRefused("cannot be resolved (" + ec.message() + ")");
  if (!fs::is_regular_file(real, ec)) throw VoiceFileRefused("not a regular file");

  std::vector<std::string> folders, files;
  {
    AllowedRoots& roots = allowed_roots();
    std::lock_guard lock(roots.mu);
    folders = roots.folders;
    files = roots.files;
  }
  for (const std::string& folder : folders) {
    if (is_within(real, real_root(folder))) return real.string();
  }
  for (const std::string& file : files) {
    std::error_code file_ec;
    const fs::path allowed = fs::canonical(file, file_ec);
    if (!file_ec && allowed == real) return real.string();
  }
  throw VoiceFileRefused("outside the job's work and media folders and not one of the request's local files");
}

namespace {

// A voice file made ready to be read at SAMPLE_RATE, mono: the file itself (a WAV at that rate) or ffmpeg's
// conversion of it. Samples are read a block at a time, so memory is the block, never the file.
class VoiceSamples {
 public:
  VoiceSamples(const std::string& audio_path, std::size_t max_samples) {
    const std::string real_path = _allowed_voice_path(audio_path);
    if (!ends_with(pycompat::lower(audio_path), ".wav")) {
      use_conversion(real_path, "", max_samples);
      length_ = std::min(max_samples, audio_dsp::read_wav(path_, 0).file_frames);
      return;
    }
    // The header first: the rate and the format decide how much is read, before any sample is.
    const audio_dsp::WavData head = audio_dsp::read_wav(real_path, 0);
    if (head.rate <= 0) throw std::invalid_argument("a voice file with a sample rate of 0 cannot be resampled");
    if (head.rate < MIN_VOICE_RATE) {
      throw std::invalid_argument("a voice file at " + std::to_string(head.rate) + " Hz is below " +
                                  std::to_string(MIN_VOICE_RATE) + " Hz, lower than any recording's rate");
    }
    if (head.rate == SAMPLE_RATE) {
      path_ = real_path;
      length_ = std::min(max_samples, head.file_frames);
      return;
    }
    // As many samples as the file's length brings at 44100 Hz, truncated, however many the resampler gives.
    const auto length = static_cast<std::size_t>(static_cast<double>(head.file_frames) * SAMPLE_RATE /
                                                 static_cast<double>(head.rate));
    length_ = std::min(max_samples, length);
    use_conversion(real_path, average_of_channels(head.channels), length_);
  }

  std::size_t length() const { return length_; }

  // Adds the samples to out[0, length()).
  void add_to(float* out) const {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    for (std::size_t at = 0; at < length_; at += kBlock) {
      const audio_dsp::WavData wav = audio_dsp::read_wav(path_, at, std::min(kBlock, length_ - at));
      const Signal block = std::visit([&](const auto& v) { return mono_float(v, wav.channels); }, wav.samples);
      for (std::size_t i = 0; i < block.size(); ++i) out[at + i] += block[i];
      if (block.size() < std::min(kBlock, length_ - at)) break;  // a conversion a little short: silence after
    }
  }

 private:
  void use_conversion(const std::string& real_path, const std::string& mix, std::size_t max_samples) {
    converted_.emplace();
    convert_voice(real_path, mix, max_samples, *converted_);
    path_ = converted_->path();
  }

  std::optional<TemporaryWav> converted_;
  std::string path_;
  std::size_t length_ = 0;
};

}  // namespace

Signal _load_voice_file(const std::string& audio_path, std::size_t max_samples) {
  const VoiceSamples voice(audio_path, max_samples);
  Signal samples(voice.length(), 0.0f);
  voice.add_to(samples.data());
  return samples;
}

std::size_t _mix_voice_file(const std::string& audio_path, float* into, std::size_t room) {
  const VoiceSamples voice(audio_path, room);
  voice.add_to(into);
  return voice.length();
}

}  // namespace kovtan::audio_synth
