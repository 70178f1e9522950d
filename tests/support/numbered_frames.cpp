#include "support/numbered_frames.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/media_fixtures.h"

namespace kovtan::testing {
namespace {

constexpr int kWidth = 320, kHeight = 180;
constexpr double kLevelStep = 20.0, kLevelBase = 16.0;
void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

// How far a box's mean may stray from its digit's grey: a quarter of the step between digits.
constexpr double kLevelSlack = 5.0;

// The mean luma of the box [x0, x0 + 40) × [70, 110) of one frame.
double box_mean(const std::string& frame, int x0) {
  double sum = 0;
  for (int y = 70; y < 110; ++y) {
    for (int x = x0; x < x0 + 40; ++x) sum += static_cast<unsigned char>(frame[static_cast<std::size_t>(y * kWidth + x)]);
  }
  return sum / (40.0 * 40.0);
}

int digit_of(double level) {
  const double d = std::round((level - kLevelBase) / kLevelStep);
  if (d < 0 || d > 9 || std::abs(level - (kLevelBase + d * kLevelStep)) > kLevelSlack) return -1;
  return static_cast<int>(d);
}

// geq writes the luma directly (N is the frame number); the chroma stays neutral grey.
const char* const kNumberedLuma =
    ",format=yuv420p,geq=lum='16+20*if(lt(X\\,W/2)\\,floor(N/10)\\,mod(N\\,10))':cb=128:cr=128";

}  // namespace

std::string numbered_frames_fixture(int seconds) {
  if (seconds < 1 || seconds > 3) throw std::invalid_argument("numbered frames come in 1 to 3 seconds");
  const std::string d = std::to_string(seconds);
  return custom_media_fixture("numbered_320x180_30_" + d + "s.mp4",
                              {"-f", "lavfi", "-i",
                               "color=c=black:size=320x180:rate=30:duration=" + d + kNumberedLuma, "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
}

std::string numbered_frames_fixture(const std::string& rate, int frame_count, bool with_tone) {
  if (frame_count < 1 || frame_count > 100) throw std::invalid_argument("numbered frames come in 1 to 100 frames");
  // Both sources end by their own length: a frame limit on the output would cut the sound short too.
  const std::string length = frames_length_text(rate, frame_count);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "color=c=black:size=320x180:rate=" + rate + ":duration=" + length + kNumberedLuma};
  if (with_tone) append(args, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length});
  append(args, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (with_tone) {
    append(args, {"-c:a", "aac", "-ac", "2"});
  } else {
    append(args, {"-an"});
  }
  std::string name = "numbered_320x180_" + rate + "_" + std::to_string(frame_count) + (with_tone ? "_tone" : "") + ".mp4";
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return custom_media_fixture(name, args);
}

std::vector<int> shown_frame_numbers(const std::string& path) {
  // Planar 4:2:0 as the renders store it: each frame's luma plane comes first, untouched by any conversion.
  const process::RunResult r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-f",
                                             "rawvideo", "-pix_fmt", "yuv420p", "-"},
                                            120.0);
  if (r.returncode != 0) throw std::runtime_error("cannot decode " + path + ": " + r.err);
  const std::size_t luma_bytes = static_cast<std::size_t>(kWidth) * kHeight;
  const std::size_t frame_bytes = luma_bytes * 3 / 2;
  std::vector<int> numbers;
  for (std::size_t at = 0; at + frame_bytes <= r.out.size(); at += frame_bytes) {
    const std::string frame = r.out.substr(at, luma_bytes);
    const int tens = digit_of(box_mean(frame, kWidth / 2 - 60));
    const int units = digit_of(box_mean(frame, kWidth / 2 + 20));
    numbers.push_back(tens < 0 || units < 0 ? -1 : tens * 10 + units);
  }
  return numbers;
}

std::string frame_runs(const std::vector<int>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t rising = i + 1, same = i + 1;
    while (rising < numbers.size() && numbers[rising] == numbers[rising - 1] + 1) ++rising;
    while (same < numbers.size() && numbers[same] == numbers[i]) ++same;
    if (!text.empty()) text += ' ';
    if (same - i > 1) {
      text += std::to_string(numbers[i]) + "*" + std::to_string(same - i);
      i = same;
    } else if (rising - i > 1) {
      text += std::to_string(numbers[i]) + "-" + std::to_string(numbers[rising - 1]);
      i = rising;
    } else {
      text += std::to_string(numbers[i++]);
    }
  }
  return text;
}

}  // namespace kovtan::testing
