// What the installed ffmpeg makes of two texts this subsystem writes, asked once per process. Newer ffmpeg
// (7 on) takes the texts as designed. Debian's 5.1 knows afir's energy normalisation only as "gtype=gn" (and
// its afir lags at the end of the input, so the reverb's mix waits for both branches); and it fails to
// negotiate a channel layout for the aresample after loudnorm unless the output's layout is forced, which
// an explicit resampling to loudnorm's own 192 kHz working rate in front of it avoids (ffmpeg inserts that
// very resampler itself otherwise). Every other text is the same for both.
// Thread-safety: any thread; the answer is found and stored under a lock.
#pragma once

#include <optional>

namespace kovtan::audio {

// How afir is told to normalise the impulse response by its energy: "irnorm=2", or "gtype=gn" for the older
// afir, whose reverb mix then ends with the longer branch (never longer than the input) instead of the dry one.
enum class AfirNorm { irnorm, gtype };

// How the second loudness pass is resampled: "loudnorm=…,aresample=48000", or with "aresample=192000," in
// front of it as well.
enum class LoudnormResample { output, input_and_output };

struct FfmpegDialect {
  AfirNorm afir_norm = AfirNorm::irnorm;
  LoudnormResample loudnorm_resample = LoudnormResample::output;

  bool operator==(const FfmpegDialect&) const = default;
};

// The dialect of the ffmpeg on the search path: `ffmpeg -h filter=afir` names the afir option, and a 50 ms
// run of "loudnorm,aresample=48000" over generated silence shows whether that chain negotiates. Asked on
// first use; the designed texts when ffmpeg cannot be asked.
FfmpegDialect ffmpeg_dialect();

// Pins the answer of ffmpeg_dialect (set-up and tests); nullopt forgets it, so the next call asks ffmpeg.
void set_ffmpeg_dialect(std::optional<FfmpegDialect> dialect);

}  // namespace kovtan::audio
