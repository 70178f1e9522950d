#include "engine/checks.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/cpu_cores.h"
#include "common/digest.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "engine/engine_main.h"

namespace kovtan::engine_main {
namespace {

// "12.3": one decimal, correctly rounded (printf rounds the exact binary value, as the message needs).
std::string gb_text(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / static_cast<double>(GB));
  return buf;
}

// a // b as Python computes it for reals: the floor of the exact quotient, not of the rounded one.
double float_floordiv(double a, double b) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div == 0) return std::copysign(0.0, a / b);
  double floor_div = std::floor(div);
  if (div - floor_div > 0.5) floor_div += 1.0;
  return floor_div;
}

struct Volume {
  std::string probe;
  long long need_bytes = 0;
};

}  // namespace

const VolumeQueries& system_volumes() {
  static const VolumeQueries queries{fsutil::device_at, fsutil::free_bytes};
  return queries;
}

std::string _probe_path(const std::string& path, const VolumeQueries& volumes) {
  return fsutil::volume_probe(path, [&](const std::string& p) { return volumes.device(p).has_value(); });
}

std::optional<std::string> check_disk_space(const std::vector<DiskNeed>& needs, const VolumeQueries& volumes) {
  std::vector<std::pair<dev_t, Volume>> table;  // in order of first appearance
  for (const auto& [path, bytes] : needs) {
    std::string probe = _probe_path(path, volumes);
    std::optional<dev_t> key = volumes.device(probe);
    if (!key) throw Error("cannot find the volume of " + path);
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == *key; });
    if (it == table.end()) {
      table.push_back({*key, Volume{probe, 0}});
      it = table.end() - 1;
    }
    it->second.need_bytes = saturating_add(it->second.need_bytes, bytes);
  }
  for (const auto& [key, volume] : table) {
    uint64_t available = volumes.available_bytes(volume.probe);
    // A negative need is never short; compare in a wide signed type so it does not wrap.
    if (static_cast<long double>(available) < static_cast<long double>(volume.need_bytes)) {
      return "Not enough free space on your disk: this export needs about " +
             gb_text(static_cast<double>(volume.need_bytes)) + " GB and " +
             gb_text(static_cast<double>(available)) + " GB is free. Free up some space and try again.";
    }
  }
  return std::nullopt;
}

long long saturating_add(long long a, long long b) {
  long long sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

long long estimate_output_bytes(double duration_s, long long width, long long height, double fps) {
  // Sizes and times come from documents and may be anything: the pixel count is taken exactly in a wider
  // type, and a result outside long long is held at its ends instead of being converted (which is undefined
  // and, in practice, made an endless cutout look small enough to fit).
  const double pixels = static_cast<double>(static_cast<__int128>(width) * height);
  double pixel_factor = std::max(0.25, pixels / 2073600.0);
  double rate_factor = std::max(0.5, fps / 30.0);
  double bytes_per_s = 1500000.0 * pixel_factor * rate_factor;
  const double bytes = std::trunc(duration_s * bytes_per_s);
  constexpr double kEnd = 9223372036854775808.0;  // 2^63
  if (std::isnan(bytes) || bytes >= kEnd) return std::numeric_limits<long long>::max();
  if (bytes < -kEnd) return std::numeric_limits<long long>::min();
  return static_cast<long long>(bytes);
}

long long _total_ram_bytes() {
  long page = ::sysconf(_SC_PAGE_SIZE);
  long pages = ::sysconf(_SC_PHYS_PAGES);
  if (page <= 0 || pages <= 0) return 8 * GB;
  return static_cast<long long>(page) * static_cast<long long>(pages);
}

int parallel_clip_encodes(std::optional<long long> cpu_count, std::optional<long long> ram_bytes) {
  long long cpu = cpu_count.value_or(0);
  // The processors this process may run on (its affinity and CPU quota), not the machine's online count.
  if (cpu == 0) cpu = cpu_cores::usable_cpu_count();
  if (cpu == 0) cpu = 4;
  long long ram = ram_bytes.value_or(0);
  if (ram == 0) ram = _total_ram_bytes();
  double by_ram = float_floordiv(static_cast<double>(ram), 1.5 * static_cast<double>(GB));
  long long n = std::min({8LL, cpu / 2, static_cast<long long>(std::clamp(by_ram, -1.0, 8.0))});
  return static_cast<int>(std::max(1LL, n));
}

std::string _sha256_file(const std::string& path) { return digest::sha256_file_hex(path); }

}  // namespace kovtan::engine_main
