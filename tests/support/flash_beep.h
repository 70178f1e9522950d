// A source for lip-sync checks and the readers that find its events again in a rendered file: black frames
// with a full-white flash frame at regular times and, at the same instant as each flash, a short burst of
// tone in otherwise silent sound. In a render, the frame index of each flash and the sample index of each
// beep tell how far picture and sound ended up apart.
// Thread-safety: any thread; the fixture is made once and cached like the other media fixtures.
#pragma once

#include <string>
#include <vector>

namespace kovtan::testing {

// A 320x180 H.264 picture at `rate` (as ffmpeg reads it: "25", "30000/1001") of `frame_count` frames, black
// but for a flash of two white frames starting wherever frame n % `period_frames` == `first_frame` (two, so
// that a change to a lower rate cannot drop it), with 48 kHz stereo AAC sound as long as the picture:
// silence, and a 1 kHz burst of half a frame starting with each flash.
std::string flash_beep_fixture(const std::string& rate, int frame_count, int period_frames, int first_frame);

// The index of the first frame of every flash of `path` (decoded in order): a mostly white frame after one
// that is not.
std::vector<int> flash_frames(const std::string& path);

// Where each beep of `path` starts, as a sample index at kMeasureRate: the first loud sample after at
// least 100 ms of quiet ("loud": a third of the sound's peak or more).
std::vector<long> beep_onsets(const std::string& path);

}  // namespace kovtan::testing
