// Narration files for voice cues: which files a voice cue may read, and loading one as mono float32 at
// SAMPLE_RATE. A voice path comes from a timeline document, so it is opened only when its real path (links
// resolved) is a regular file inside one of the allowed folders (during a render: the job's work folder and
// its media folder) or is one of the allowed files (the request's own copies of assets); nothing else, and
// never a URL. Outside a render nothing is allowed.
// Thread-safety: the allowed roots are process-wide and guarded by a lock; a render sets them before its
// pipeline starts and clears them when it ends. Loading may run on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "audio/synth_primitives.h"
#include "common/errors.h"

namespace kovtan::audio_synth {

// A voice path that the allowed roots do not cover.
class VoiceFileRefused : public Error {
 public:
  using Error::Error;
};

// Replaces the allowed roots: every file below one of `folders`, and the paths of `local_files` (asset id →
// path, as a render request lists them).
void allow_voice_files(const std::vector<std::string>& folders, const std::map<std::string, std::string>& local_files);
// Allows nothing again.
void clear_voice_file_access();

// What is allowed at one moment: the folders, and the single files.
struct VoiceFileAccess {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  bool operator==(const VoiceFileAccess&) const = default;
};
VoiceFileAccess voice_file_access();
// Puts back what voice_file_access() returned.
void restore_voice_file_access(VoiceFileAccess access);

// The real path of `audio_path` when it is allowed; VoiceFileRefused with the reason otherwise.
std::string _allowed_voice_path(const std::string& audio_path);

// Voice files below this rate are refused: no recording uses one, and a tiny file declaring 1 Hz would
// otherwise ask for 44100 output samples per input sample.
inline constexpr long long MIN_VOICE_RATE = 1000;
// No bound on the samples returned.
inline constexpr std::size_t kVoiceWholeFile = static_cast<std::size_t>(-1);

// The file's sound, channels averaged, integer samples scaled to ±1 (8-bit as (x - 128) / 128), at 44100
// Hz, at most `max_samples` of it (only that much of the file is read). A name ending ".wav" (any case) at
// 44100 Hz is read directly; a WAV at another rate is averaged and brought to 44100 Hz by ffmpeg's
// resampler, and anything else is converted by ffmpeg to mono (-ac 1) at 44100 Hz, each through the
// process-wide runner into a freshly named WAV in the temporary folder, removed whatever happens; memory is
// the samples returned. Throws VoiceFileRefused, std::invalid_argument for a WAV rate of 0 or below
// MIN_VOICE_RATE (before any sample is read), std::runtime_error "Could not transcode voice file to WAV:
// <ffmpeg's error>", and the reader's errors.
Signal _load_voice_file(const std::string& audio_path, std::size_t max_samples = kVoiceWholeFile);

// The same sound added into into[0, n) without a buffer of its own (read a block at a time), where n, the
// length returned, is at most `room`. The errors of _load_voice_file, thrown before anything is added.
std::size_t _mix_voice_file(const std::string& audio_path, float* into, std::size_t room);

}  // namespace kovtan::audio_synth
