// Media for tests, made on first use with ffmpeg's lavfi sources and cached in the build folder (no binary
// media lives in the repository), and `probe` to read back what a test produced.
// Thread-safety: all functions are safe from any thread and from several test processes at once.
#pragma once

#include <string>
#include <vector>

namespace kovtan::testing {

// Absolute path of a named fixture from the table in media_fixtures.cpp; throws std::invalid_argument for a
// name not in the table and std::runtime_error (with ffmpeg's stderr) when ffmpeg fails. Names say what the
// file holds, e.g. "testsrc2_2s_320x240_30.mp4" (H.264 + stereo AAC 440 Hz), "testsrc2_1s_640x360_25_silent.mp4",
// "red_1s_320x240.mp4", "sine_440_2s_48k.wav", "sine_1k_1s_16k_mono.wav", "alpha_1s_320x240.mov" (qtrle
// argb: transparent left quarter, opaque right quarter, a ramp between), "still_320x240.png".
std::string media_fixture(const std::string& name);

// A fixture the table does not have: `ffmpeg -hide_banner -loglevel error -y <args> <output>`, where `args`
// holds the inputs and output options and `name` (with its extension) names the output. Cached by name and
// args, so two tests may use one name with different recipes.
std::string custom_media_fixture(const std::string& name, const std::vector<std::string>& args);

// The length of `frame_count` frames at `rate` ("25", "30000/1001") as seconds with six decimals, cut down to
// the whole microsecond: a lavfi source of that duration ends after exactly `frame_count` frames.
std::string frames_length_text(const std::string& rate, int frame_count);

// What ffprobe (-show_streams -show_format -count_frames) says about a file: the first video stream that is
// not cover art and the first audio stream. Fields of a missing stream keep their zero values.
struct ProbeInfo {
  double duration_s = 0;  // the container's duration (0 when it has none, as for a still image)
  int width = 0, height = 0;
  double fps = 0;  // average frame rate, else the stream's base rate
  int frames = 0;  // decoded video frames
  std::string vcodec, acodec;
  std::string pix_fmt;     // e.g. "yuv420p", "argb"
  std::string format_name; // e.g. "mov,mp4,m4a,3gp,3g2,mj2", "wav"
  int sample_rate = 0;
  int channels = 0;
  bool has_audio = false, has_video = false;
};

// Throws std::runtime_error with ffprobe's stderr when the file cannot be read as media.
ProbeInfo probe(const std::string& path);

}  // namespace kovtan::testing
