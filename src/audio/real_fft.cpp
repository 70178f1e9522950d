#include "audio/real_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kovtan::audio_dsp {
namespace {

static_assert(sizeof(std::complex<double>) == sizeof(fftw_complex));

// FFTW's planner is not reentrant: every plan is made and destroyed under this lock. Executing a plan on
// new arrays (fftw_execute_dft_r2c and kin) is thread-safe and needs no lock.
std::mutex& planner_lock() {
  static std::mutex mu;
  return mu;
}

enum class Kind { forward_real, inverse_real, forward_complex, inverse_complex };

struct Plan {
  fftw_plan plan = nullptr;
  ~Plan() {
    std::lock_guard<std::mutex> lock(planner_lock());
    fftw_destroy_plan(plan);
  }
};

// Arrays from fftw_malloc: the alignment every plan is made for, so that any of them can be executed on.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
using RealBuffer = std::unique_ptr<double[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftw_complex[], FftwFree>;

RealBuffer real_buffer(std::size_t n) {
  RealBuffer b(fftw_alloc_real(std::max<std::size_t>(n, 1)));
  if (!b) throw std::bad_alloc();
  return b;
}

ComplexBuffer complex_buffer(std::size_t n) {
  ComplexBuffer b(fftw_alloc_complex(std::max<std::size_t>(n, 1)));
  if (!b) throw std::bad_alloc();
  return b;
}

// Estimated plans (measuring would cost more than a one-off transform saves), cached per kind and length.
// Lengths come and go with the callers' buffers, so the cache is bounded; a plan still executing elsewhere
// when it is dropped lives on until that caller lets go of it.
std::shared_ptr<const Plan> cached_plan(Kind kind, std::size_t n) {
  constexpr std::size_t kMaxPlans = 64;
  static std::mutex cache_mu;
  static std::map<std::pair<Kind, std::size_t>, std::shared_ptr<const Plan>> cache;
  const auto key = std::make_pair(kind, n);
  {
    std::lock_guard<std::mutex> lock(cache_mu);
    if (const auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto made = std::make_shared<Plan>();
  {
    // Planning with FFTW_ESTIMATE leaves the arrays untouched; they only fix the plan's alignment.
    const int len = static_cast<int>(n);
    const bool real = kind == Kind::forward_real || kind == Kind::inverse_real;
    RealBuffer r = real_buffer(real ? n : 0);
    ComplexBuffer a = complex_buffer(real ? n / 2 + 1 : n);
    ComplexBuffer b = complex_buffer(real ? 0 : n);
    const unsigned flags = FFTW_ESTIMATE;
    std::lock_guard<std::mutex> lock(planner_lock());
    switch (kind) {
      case Kind::forward_real: made->plan = fftw_plan_dft_r2c_1d(len, r.get(), a.get(), flags); break;
      case Kind::inverse_real: made->plan = fftw_plan_dft_c2r_1d(len, a.get(), r.get(), flags); break;
      case Kind::forward_complex: made->plan = fftw_plan_dft_1d(len, a.get(), b.get(), FFTW_FORWARD, flags); break;
      case Kind::inverse_complex: made->plan = fftw_plan_dft_1d(len, a.get(), b.get(), FFTW_BACKWARD, flags); break;
    }
  }
  if (!made->plan) throw std::runtime_error("no FFT plan for length " + std::to_string(n));
  std::map<std::pair<Kind, std::size_t>, std::shared_ptr<const Plan>> dropped;
  std::lock_guard<std::mutex> lock(cache_mu);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;  // another thread was quicker
  if (cache.size() >= kMaxPlans) dropped.swap(cache);  // destroyed after the lock is released
  cache.emplace(key, made);
  return made;
}

}  // namespace

Spectrum complex_dft(const Spectrum& x, bool inverse) {
  if (x.empty()) return {};
  const std::size_t n = x.size();
  const auto plan = cached_plan(inverse ? Kind::inverse_complex : Kind::forward_complex, n);
  ComplexBuffer in = complex_buffer(n);
  ComplexBuffer out = complex_buffer(n);
  std::memcpy(in.get(), x.data(), n * sizeof(fftw_complex));
  fftw_execute_dft(plan->plan, in.get(), out.get());
  const auto* first = reinterpret_cast<const std::complex<double>*>(out.get());
  return Spectrum(first, first + n);
}

Spectrum rfft(const std::vector<double>& x) {
  if (x.empty()) throw std::invalid_argument("a transform needs at least one sample");
  const std::size_t n = x.size();
  const auto plan = cached_plan(Kind::forward_real, n);
  RealBuffer in = real_buffer(n);
  ComplexBuffer out = complex_buffer(n / 2 + 1);
  std::copy(x.begin(), x.end(), in.get());
  fftw_execute_dft_r2c(plan->plan, in.get(), out.get());
  const auto* first = reinterpret_cast<const std::complex<double>*>(out.get());
  return Spectrum(first, first + n / 2 + 1);
}

std::vector<double> irfft(const Spectrum& bins, std::size_t n) {
  if (n < 1) throw std::invalid_argument("a transform needs at least one sample");
  const std::size_t half = n / 2 + 1;
  const auto plan = cached_plan(Kind::inverse_real, n);
  ComplexBuffer in = complex_buffer(half);
  const std::size_t given = std::min(half, bins.size());
  std::memcpy(in.get(), bins.data(), given * sizeof(fftw_complex));
  std::memset(static_cast<void*>(in.get() + given), 0, (half - given) * sizeof(fftw_complex));
  // The Hermitian spectrum of a real signal: bin 0 and an even length's middle bin are real.
  in[0][1] = 0.0;
  if (n % 2 == 0) in[n / 2][1] = 0.0;
  RealBuffer out = real_buffer(n);
  fftw_execute_dft_c2r(plan->plan, in.get(), out.get());  // overwrites `in`
  std::vector<double> y(out.get(), out.get() + n);
  const double scale = 1.0 / static_cast<double>(n);
  for (double& v : y) v *= scale;
  return y;
}

}  // namespace kovtan::audio_dsp
