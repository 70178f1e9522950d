// What the person cutout's tests share: the source with two "people" (red squares on blue), a models folder
// holding generated networks under the installed names, and the frames of a WebM read back with its alpha.
// Thread-safety: safe from any thread and from several test processes at once (files are cached by recipe).
#pragma once

#include <string>
#include <vector>

namespace kovtan::testing {

// 2 s of 640 × 360 at 30 fps, H.264: blue, with 96 px red squares centred at (140, 180) and (480, 180).
std::string two_red_squares_video();
inline constexpr int kLeftSquareX = 92, kRightSquareX = 432, kSquareY = 132, kSquareSide = 96;

// 4 s of 320 × 180 at 30 fps (120 frames), H.264 with its index at the front of the file (so that a cut
// copy still opens): a test pattern with a red square moving right; and that file cut to the first half of
// its bytes, which ffmpeg decodes with exit status 0 but only about as far as the bytes go (about 60 frames).
std::string red_square_front_indexed_video();
std::string red_square_half_file();

// A folder with person_segmenter.onnx ("segmenter_red": pure red is a person) and person_detector.onnx
// ("detector_grid": red cells are people), for KOVTAN_MODELS_DIR.
std::string cutout_models_dir();

// Every frame of a VP9 video as width × height × 4 bytes of RGBA, read with libvpx-vp9 (which keeps the
// alpha). Throws std::runtime_error with ffmpeg's error output when it cannot be read.
std::vector<std::string> vp9_rgba_frames(const std::string& path, int width, int height);

}  // namespace kovtan::testing
