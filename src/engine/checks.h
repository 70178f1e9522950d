// Checks a job makes around its heavy work: free space per volume before it writes, the encoded size of a
// video, how many clip encodes a render runs at once, and the SHA-256 of a finished output.
// Thread-safety: stateless; every function measures the system at the moment it is called.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovtan::engine_main {

// A need: the job will write this many bytes at or under this path (which need not exist yet).
using DiskNeed = std::pair<std::string, long long>;

// The two questions check_disk_space asks of the file system.
struct VolumeQueries {
  // Device id from a status query that follows symbolic links; nothing when the path cannot be examined.
  std::function<std::optional<dev_t>(const std::string& path)> device;
  // Bytes available to this user on the path's volume (available blocks times fragment size); throws
  // kovtan::Error when the volume cannot be queried.
  std::function<uint64_t(const std::string& path)> available_bytes;
};
const VolumeQueries& system_volumes();

// Sums the needs per volume (the volume of each path's nearest existing ancestor) and returns the message for
// the first volume, in order of first appearance, whose available space is below its sum; nothing when every
// volume has room. The message says "this export" once, for callers to reword. Throws kovtan::Error when a
// probe path cannot be examined (a relative path whose first component is missing) or a volume not queried.
std::optional<std::string> check_disk_space(const std::vector<DiskNeed>& needs,
                                            const VolumeQueries& volumes = system_volumes());

// The probe path of a need: the path itself, or its nearest ancestor that exists ("" when none does).
std::string _probe_path(const std::string& path, const VolumeQueries& volumes = system_volumes());

// a + b, held at the largest or smallest long long instead of wrapping: byte counts from documents may be
// anything, and a wrapped sum would pass a disk check it should fail.
long long saturating_add(long long a, long long b);

// About 1.5 MB a second at 1920x1080 and 30 fps, in proportion to pixels and frame rate, with floors of a
// quarter of the pixels and half the frame rate. A result past the range of long long is held at its end,
// and one that is not a number (an endless duration times a zero rate) counts as the largest.
long long estimate_output_bytes(double duration_s, long long width, long long height, double fps);

// Clip encodes a render runs at once: at most 8, one per two CPUs, one per 1.5 GB of memory, at least 1. A
// zero or missing argument is measured: the CPUs are those this process may run on (its affinity mask and
// CPU quota, cpu_cores::usable_cpu_count), the memory the machine's.
int parallel_clip_encodes(std::optional<long long> cpu_count = std::nullopt,
                          std::optional<long long> ram_bytes = std::nullopt);

// Page size times physical pages; 8 GB when either query fails.
long long _total_ram_bytes();

// Lower-case hex SHA-256 of the file, read 1 MiB at a time. Throws kovtan::Error for a missing or
// unreadable file.
std::string _sha256_file(const std::string& path);

}  // namespace kovtan::engine_main
