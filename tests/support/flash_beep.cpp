#include "support/flash_beep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/process.h"
#include "support/audio_measure.h"
#include "support/media_fixtures.h"

namespace kovtan::testing {
namespace {

// Frames are read back this small: a flash fills the whole picture, so its mean is all that counts.
constexpr int kProbeW = 32, kProbeH = 18;

std::string text_of(long long n) { return std::to_string(n); }

}  // namespace

std::string flash_beep_fixture(const std::string& rate, int frame_count, int period_frames, int first_frame) {
  const std::size_t slash = rate.find('/');
  const long long num = std::stoll(rate.substr(0, slash));
  const long long den = slash == std::string::npos ? 1 : std::stoll(rate.substr(slash + 1));
  const std::string length = frames_length_text(rate, frame_count);
  const std::string period = text_of(period_frames), first = text_of(first_frame);
  // u is the time in frames; the burst lasts while u, counted from each flash frame's start, is below 0.5.
  const std::string u = "(t*" + text_of(num) + "/" + text_of(den) + ")";
  const std::string video = "color=c=black:size=320x180:rate=" + rate + ":duration=" + length +
                            ",format=yuv420p,geq=lum='if(lt(mod(N+" + period + "-" + first + "\\," + period +
                            ")\\,2)\\,235\\,16)':cb=128:cr=128";
  const std::string audio = "aevalsrc='0.5*sin(2*PI*1000*t)*gte(" + u + "\\," + first + ")*lt(mod(" + u + "-" + first +
                            "\\," + period + ")\\,0.5)':s=48000:d=" + length;
  std::string name = "flash_beep_320x180_" + rate + "_" + text_of(frame_count) + "_" + period + "_" + first + ".mp4";
  std::replace(name.begin(), name.end(), '/', '-');
  return custom_media_fixture(name, {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-c:v", "libx264",
                                     "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"});
}

std::vector<int> flash_frames(const std::string& path) {
  const process::RunResult r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-vf",
                                             "scale=" + text_of(kProbeW) + ":" + text_of(kProbeH) + ",format=gray",
                                             "-f", "rawvideo", "-"},
                                            120.0);
  if (r.returncode != 0) throw std::runtime_error("cannot decode " + path + ": " + r.err);
  const std::size_t frame_bytes = kProbeW * kProbeH;
  std::vector<int> flashes;
  bool white_before = false;
  for (std::size_t at = 0, index = 0; at + frame_bytes <= r.out.size(); at += frame_bytes, ++index) {
    double sum = 0;
    for (std::size_t i = at; i < at + frame_bytes; ++i) sum += static_cast<unsigned char>(r.out[i]);
    const bool white = sum / frame_bytes > 128;
    if (white && !white_before) flashes.push_back(static_cast<int>(index));
    white_before = white;
  }
  return flashes;
}

std::vector<long> beep_onsets(const std::string& path) {
  const std::vector<float> samples = decoded_samples(path);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  const float loud = peak / 3;
  const long quiet_needed = kMeasureRate / 10;
  std::vector<long> onsets;
  long quiet = quiet_needed;  // the file's start counts as quiet
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < loud) {
      ++quiet;
      continue;
    }
    if (quiet >= quiet_needed) onsets.push_back(static_cast<long>(i));
    quiet = 0;
  }
  return onsets;
}

}  // namespace kovtan::testing
