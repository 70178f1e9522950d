// The audio DSP benchmark: FFT resampling of voice-file lengths (5-smooth and ones with a large prime
// factor), Butterworth filtering of long buffers, and the synthesiser's heaviest sounds. Prints the
// wall-clock time of each, best of three. A measurement, never a test: nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_dsp.h"
#include "audio/audio_synth.h"

namespace {

double best_ms(const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::vector<double> noise(std::size_t n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(n);
  for (double& v : x) v = u(gen);
  return x;
}

}  // namespace

int main() {
  using namespace kovtan;
  struct Resample {
    std::size_t from;
    long long to;
  };
  // 48017 and 200003 are primes; 22050 and 48000 are ordinary rates.
  for (const Resample& r : {Resample{48017, 44100}, Resample{200003, 183753}, Resample{48000, 44100},
                            Resample{22050, 44100}, Resample{480000, 441000}}) {
    const std::vector<double> x = noise(r.from);
    std::printf("resample %zu -> %lld: %.1f ms\n", r.from, r.to, best_ms([&] { audio_dsp::resample(x, r.to); }));
  }
  for (std::size_t n : {44100u, 441000u}) {
    const std::vector<double> x = noise(n);
    std::printf("butter_filter bandpass 625-1875 Hz over %zu samples: %.1f ms\n", n,
                best_ms([&] { audio_dsp::butter_filter(x, std::vector<double>{625 / 22050.0, 1875 / 22050.0}, "bandpass"); }));
  }
  std::printf("synth_riser 2.7 s: %.1f ms\n", best_ms([] { audio_synth::synth_riser(); }));
  std::printf("beat pattern, 32 beats with every layer: %.1f ms\n", best_ms([] {
                audio_synth::BeatPattern all{.with_sub = true, .with_snare = true, .dense_hats = true};
                all.with_pluck = {220.0, 330.0, std::nullopt, 440.0};
                audio_synth::render_beat_pattern(32, all);
              }));
  return 0;
}
