// The speech benchmark: a generated 10-minute recording (tones that change pitch every third of a second,
// 40 s runs separated by 7 s pauses, stereo AAC at 44.1 kHz) decoded and transcribed on this computer with
// the installed speech models, or the generated test models when none are installed (it says which).
// Prints the audio length, the wall time of the decode and of `transcribe`, the network's own share, and
// the real-time factors. A measurement, never a test: nothing is asserted beyond the steps succeeding.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "common/models.h"
#include "speech/audio_decode.h"
#include "speech/model_files.h"
#include "speech/recognizer.h"
#include "speech/transcription.h"
#include "support/media_fixtures.h"
#include "support/speech_models.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinutes = 10;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string recording() {
  const std::string seconds = std::to_string(kMinutes * 60);
  return kovtan::testing::custom_media_fixture(
      "bench_speech_" + std::to_string(kMinutes) + "min.m4a",
      {"-f", "lavfi", "-i",
       "aevalsrc=0.3*sin(2*PI*(180+90*mod(floor(t*3)\\,7))*t)*lt(mod(t\\,47)\\,40)|"
       "0.3*sin(2*PI*(2200+300*mod(floor(t*3)\\,5))*t)*lt(mod(t\\,47)\\,40)*gt(mod(t\\,2)\\,1):s=44100:d=" + seconds,
       "-c:a", "aac", "-b:a", "96k"});
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  try {
    namespace speech = kovtan::speech;
    const bool installed = kovtan::models::model_present("speech_en") && kovtan::models::model_present("speech_en_tokens");
    const std::string model = installed ? kovtan::models::model_path("speech_en")
                                        : kovtan::testing::speech_models_dir() + "/speech_en.onnx";
    const std::string tokens = installed ? kovtan::models::model_path("speech_en_tokens")
                                         : kovtan::testing::speech_models_dir() + "/speech_en_tokens.txt";
    std::printf("models: %s (%s)\n", installed ? "installed" : "generated test models", model.c_str());

    const std::string input = recording();
    const speech::Recognizer recognizer(read_file(model), read_file(tokens), speech::inference_threads());

    const auto t0 = Clock::now();
    const speech::DecodedAudio decoded = speech::decode_audio(input);
    const double decode_s = seconds_since(t0);
    if (decoded.returncode != 0) throw std::runtime_error("decode failed: " + decoded.stderr_tail);

    const auto t1 = Clock::now();
    const speech::TranscriptionResult result = speech::transcribe(recognizer, decoded.samples);
    const double transcribe_s = seconds_since(t1);

    const double audio_s = static_cast<double>(decoded.samples.size()) / speech::SAMPLE_RATE;
    const double network_s = recognizer.network_seconds();
    const double own_s = decode_s + transcribe_s - network_s;
    std::printf("audio seconds:        %.1f (%zu words, sound %.1f s)\n", audio_s, result.words.size(), result.sound_s);
    std::printf("wall seconds:         decode %.3f, transcribe %.3f (network %.3f, the rest %.3f)\n", decode_s,
                transcribe_s, network_s, transcribe_s - network_s);
    std::printf("real-time factor:     %.5f overall, %.5f without the network's run, network %.5f\n",
                (decode_s + transcribe_s) / audio_s, own_s / audio_s, network_s / audio_s);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_transcribe: %s\n", e.what());
    return 1;
  }
}
