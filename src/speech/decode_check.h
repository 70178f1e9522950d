// Whether a decode delivered the recording: ffprobe's view of the file's first audio stream, and the rule
// that turns a decode's status and length against that view into a failure. An unreadable, damaged or cut
// file must never pass for a silent one: a decode that ends with a non-zero status, or delivers more than
// 1 s less than the stream's probed length (the container's when the stream states none, capped at the
// decode's own limit), fails. A file that ffprobe reads and finds without an audio stream is no failure:
// it simply has no sound. Thread-safety: the probe blocks the calling thread; calls share nothing.
#pragma once

#include <optional>
#include <string>

#include "speech/audio_decode.h"

namespace kovtan::speech {

struct AudioProbe {
  bool readable = false;            // ffprobe read the file
  bool has_audio = false;           // it holds an audio stream
  std::optional<double> duration_s; // the first audio stream's length, else the container's; unset when neither
};

// ffprobe through the process-wide launcher (so a job's abort reaches it). A file ffprobe cannot read gives
// `readable` false; a program that cannot be started throws process::LaunchError.
AudioProbe probe_audio(const std::string& path);

// The failure message in the user's words after "audio decode failed: " ("Couldn't read this file" when
// ffprobe could not read it either, "Couldn't read this file's sound", or how much of the sound could be
// read), never ffmpeg's text or the file's path; nullopt when the decode is good. `max_seconds` is the
// limit the decode ran with.
std::optional<std::string> decode_failure(const DecodedAudio& decoded, const AudioProbe& probe,
                                          std::optional<double> max_seconds);

// Shortfall tolerated between the probed length and the decoded one.
inline constexpr double DECODE_SHORTFALL_S = 1.0;

}  // namespace kovtan::speech
