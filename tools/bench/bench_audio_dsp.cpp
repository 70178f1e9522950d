// The audio DSP benchmark: FFT resampling of voice-file lengths (5-smooth and ones with a large prime
// factor), Butterworth filtering of long buffers, and the synthesiser's heaviest sounds. Prints the
// wall-clock time of each, best of three. The resamplings are timed beside the peer, scipy.signal.resample
// (Debian's python3-scipy) on the same lengths, best of three inside one Python process, with the ratio.
// A measurement, never a test: nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_dsp.h"
#include "audio/audio_synth.h"
#include "common/process.h"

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

// The peer's best-of-three milliseconds for each resampling (from, to), or an empty list without scipy.
std::vector<double> scipy_ms(const std::vector<std::pair<std::size_t, long long>>& cases) {
  std::string script =
      "import time, numpy as np\n"
      "from scipy.signal import resample\n"
      "for n, num in CASES:\n"
      "    x = np.random.default_rng(1).uniform(-1, 1, n)\n"
      "    best = 1e300\n"
      "    for _ in range(3):\n"
      "        t = time.perf_counter(); resample(x, num); best = min(best, time.perf_counter() - t)\n"
      "    print(best * 1000)\n";
  std::string list = "[";
  for (const auto& [n, num] : cases) list += "(" + std::to_string(n) + "," + std::to_string(num) + "),";
  script.replace(script.find("CASES"), 5, list + "]");
  std::vector<double> out;
  try {
    const auto r = kovtan::process::run({"/usr/bin/python3", "-c", script});
    if (r.returncode != 0) return {};
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      const std::size_t end = r.out.find('\n', pos);
      out.push_back(std::stod(r.out.substr(pos, end - pos)));
      pos = end == std::string::npos ? r.out.size() : end + 1;
    }
  } catch (const std::exception&) {
    return {};
  }
  return out.size() == cases.size() ? out : std::vector<double>{};
}

}  // namespace

int main() {
  using namespace kovtan;
  // 48017 and 200003 are primes; 22050 and 48000 are ordinary rates.
  const std::vector<std::pair<std::size_t, long long>> resamples = {
      {48017, 44100}, {200003, 183753}, {48000, 44100}, {22050, 44100}, {480000, 441000}};
  const std::vector<double> peer = scipy_ms(resamples);
  if (peer.empty()) std::printf("(scipy.signal.resample not available: no peer figures)\n");
  for (std::size_t i = 0; i < resamples.size(); ++i) {
    const auto [from, to] = resamples[i];
    const std::vector<double> x = noise(from);
    const double ms = best_ms([&] { audio_dsp::resample(x, to); });
    std::printf("resample %zu -> %lld: %.1f ms", from, to, ms);
    if (!peer.empty()) std::printf("   scipy %.1f ms   ratio %.2f", peer[i], ms / peer[i]);
    std::printf("\n");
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
