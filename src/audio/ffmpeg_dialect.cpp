#include "audio/ffmpeg_dialect.h"

#include <mutex>
#include <string>

#include "common/process.h"

namespace kovtan::audio {
namespace {

constexpr double kQuestionTimeoutS = 60.0;

std::mutex g_dialect_mu;
std::optional<FfmpegDialect> g_dialect;  // guarded by g_dialect_mu

AfirNorm ask_afir_norm() {
  try {
    const auto r = process::run({"ffmpeg", "-hide_banner", "-h", "filter=afir"}, kQuestionTimeoutS);
    const std::string text = r.out + r.err;
    if (text.find("irnorm") != std::string::npos) return AfirNorm::irnorm;
    if (text.find("gtype") != std::string::npos) return AfirNorm::gtype;
  } catch (const std::exception&) {
    // No answer: the designed text is written; a render without a working ffmpeg fails anyway.
  }
  return AfirNorm::irnorm;
}

LoudnormResample ask_loudnorm_resample() {
  try {
    const auto r = process::run({"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                 "anullsrc=r=44100:cl=stereo", "-t", "0.05", "-af", "loudnorm,aresample=48000",
                                 "-f", "null", "-"},
                                kQuestionTimeoutS);
    if (r.returncode != 0 && r.err.find("Cannot select channel layout") != std::string::npos) {
      return LoudnormResample::input_and_output;
    }
  } catch (const std::exception&) {
    // As above.
  }
  return LoudnormResample::output;
}

}  // namespace

FfmpegDialect ffmpeg_dialect() {
  std::lock_guard<std::mutex> lock(g_dialect_mu);
  if (!g_dialect) g_dialect = FfmpegDialect{ask_afir_norm(), ask_loudnorm_resample()};
  return *g_dialect;
}

void set_ffmpeg_dialect(std::optional<FfmpegDialect> dialect) {
  std::lock_guard<std::mutex> lock(g_dialect_mu);
  g_dialect = dialect;
}

}  // namespace kovtan::audio
