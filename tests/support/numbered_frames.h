// A picture whose every frame shows its own number, and the reader that gets the numbers back out of a
// rendered file, so a test can say which source frame each output frame shows. The number is drawn as two
// flat greys, the tens in the left half and the units in the right half (luma 16 + 20 · digit), which
// survive scaling, several encodes and the trip through RGB.
// Thread-safety: any thread; the fixture is made once and cached like the other media fixtures.
#pragma once

#include <string>
#include <vector>

namespace kovtan::testing {

// A silent 320x180 H.264 picture at 30 frames per second, `seconds` long (at most 3: 90 numbered frames).
std::string numbered_frames_fixture(int seconds);

// `frame_count` numbered frames (1 to 100) at `rate`, given as ffmpeg reads it ("24", "30000/1001"); with a
// 440 Hz stereo tone at 48 kHz exactly as long as the picture when `with_tone`.
std::string numbered_frames_fixture(const std::string& rate, int frame_count, bool with_tone = false);

// The number shown by each frame of `path`, a 320x180 picture (decoded in order), read around its centre
// (boxes 40 px wide either side of it, 40 px high): -1 for a frame whose boxes do not hold a digit's grey.
// Throws std::runtime_error when ffmpeg cannot decode the file.
std::vector<int> shown_frame_numbers(const std::string& path);

// Frame numbers written short for a test's message: rising runs as "75-99", a number repeated as "99*50",
// the rest one by one, separated by blanks ("75-99 99*50 0-24").
std::string frame_runs(const std::vector<int>& numbers);

}  // namespace kovtan::testing
