// How long a file's picture lasts: the duration of its first video stream as ffprobe reports it, or the
// container's when the stream states none. Outputs that copy or redraw a video and add sound to it end the
// sound at this length, so the picture is never cut to the sound.
// Thread-safety: safe from any thread; each call runs one ffprobe child (nothing is cached: the file is
// usually one the caller has just written).
#pragma once

#include <optional>
#include <string>

namespace kovtan::tools {

// Seconds, above 0; nullopt when ffprobe fails, answers something unreadable or gives no positive duration.
std::optional<double> picture_duration_s(const std::string& path);

// The audio filters that make a sound last exactly `picture_s` seconds: "apad,atrim=end=<picture_s>" (the
// number in shortest form), silence added after a sound that ends early and whatever runs past cut off.
// Without a length just "apad": the output's -shortest then ends the endless sound with the picture.
std::string sound_to_picture_filter(std::optional<double> picture_s);

// The sound of every export, whatever its sources hold: 48000 Hz stereo.
inline constexpr const char* kExportAudioFormat = "aformat=sample_rates=48000:channel_layouts=stereo";

}  // namespace kovtan::tools
