// One decoded frame of a video file, read back through real ffmpeg for pixel checks.
// Thread-safety: runs a child process per call; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kovtan::testing {

// Frame `index` (counted from 0 in decoding order) as packed RGB24 bytes, row by row; throws
// std::runtime_error with ffmpeg's message when it cannot be read.
std::vector<unsigned char> video_frame_rgb(const std::string& path, int index);

// Every frame of a `width` x `height` video, decoded in order, each as packed RGB24 bytes; a trailing part
// of a frame is dropped. Throws std::runtime_error with ffmpeg's message when the file cannot be read.
std::vector<std::vector<unsigned char>> video_frames_rgb(const std::string& path, int width, int height);

}  // namespace kovtan::testing
