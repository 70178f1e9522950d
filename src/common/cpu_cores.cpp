#include "common/cpu_cores.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace kovtan::cpu_cores {
namespace {

// The largest mask asked for: far beyond any machine, so the loop below always ends.
constexpr int kMaxMaskCpus = 1 << 16;

bool has_item(const std::string& comma_list, const std::string& item) {
  std::istringstream in(comma_list);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part == item) return true;
  }
  return false;
}

// Mount info writes a space, tab, newline or backslash in a path as a backslash and three octal digits.
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> whole_number(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long n = std::stoll(text, &used);
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// CPUs from a quota and a period in microseconds; nothing for "no quota" (-1, "max") or nonsense.
std::optional<double> quota_cpus(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cpu.max: "max 100000" (no quota) or "<quota> <period>"; the period may be left out (100000 then).
std::optional<double> v2_limit(const std::string& dir) {
  const std::optional<std::string> line = first_line(dir + "/cpu.max");
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  std::string quota, period = "100000";
  in >> quota >> period;
  return quota_cpus(whole_number(quota), whole_number(period));
}

std::optional<double> v1_limit(const std::string& dir) {
  const std::optional<std::string> quota = first_line(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = first_line(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quota_cpus(whole_number(*quota), whole_number(*period));
}

struct Mount {
  std::string root;         // the part of the hierarchy mounted there
  std::string mount_point;  // where it is mounted
};

// The first cgroup mount of the v2 hierarchy (`v2`) or of a v1 hierarchy carrying the "cpu" controller.
std::optional<Mount> cgroup_mount(const std::string& mountinfo_path, bool v2) {
  std::ifstream in(mountinfo_path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    // id, parent, device, root, mount point, options, optional fields ..., "-", type, source, super options
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) continue;
    const std::string& type = *(dash + 1);
    const std::string& super_options = *(dash + 3);
    const bool match = v2 ? type == "cgroup2" : type == "cgroup" && has_item(super_options, "cpu");
    if (match) return Mount{unescape_octal(f[3]), unescape_octal(f[4])};
  }
  return std::nullopt;
}

// The process's group path in the v2 hierarchy (`v2`) or in the v1 hierarchy carrying "cpu".
std::optional<std::string> cgroup_path(const std::string& cgroup_file, bool v2) {
  std::ifstream in(cgroup_file);
  std::string line;
  while (std::getline(in, line)) {
    // "<hierarchy id>:<controllers>:<path>"; the path itself may hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? id == "0" && controllers.empty() : has_item(controllers, "cpu");
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The smallest quota from the process's group up to the hierarchy's mount point.
std::optional<double> hierarchy_limit(const std::string& root, bool v2) {
  const std::optional<Mount> mount = cgroup_mount(root + "/proc/self/mountinfo", v2);
  const std::optional<std::string> path = cgroup_path(root + "/proc/self/cgroup", v2);
  if (!mount || !path) return std::nullopt;
  // The group's path is relative to the hierarchy's root; the mount shows the hierarchy from its own root
  // down, so that part is dropped. A path outside the mounted part (a container that sees only its own
  // group, mounted at its root) leaves the mount point itself.
  std::string relative;
  if (mount->root == "/") {
    relative = *path;
  } else if (path->compare(0, mount->root.size(), mount->root) == 0 &&
             (path->size() == mount->root.size() || (*path)[mount->root.size()] == '/')) {
    relative = path->substr(mount->root.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();

  const std::string base = root + mount->mount_point;
  std::optional<double> smallest;
  for (;;) {
    const std::optional<double> limit = v2 ? v2_limit(base + relative) : v1_limit(base + relative);
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    if (relative.empty()) break;
    relative.erase(relative.rfind('/'));
  }
  return smallest;
}

}  // namespace

int affinity_cpu_count() {
  for (int cpus = CPU_SETSIZE; cpus <= kMaxMaskCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int got = ::sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::max(1, count);
    // EINVAL: the kernel's mask is wider than the one offered; try a wider one.
    if (error != EINVAL) break;
  }
  return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

std::optional<double> cgroup_cpu_limit(const std::string& root) {
  const std::optional<double> v2 = hierarchy_limit(root, true);
  const std::optional<double> v1 = hierarchy_limit(root, false);
  if (v2 && v1) return std::min(*v2, *v1);
  return v2 ? v2 : v1;
}

int usable_cpu_count() {
  const int cpus = affinity_cpu_count();
  const std::optional<double> limit = cgroup_cpu_limit();
  if (!limit) return cpus;
  // A quota of 1.5 CPUs keeps two processors busy part of the time: rounded up, as a share of a CPU is
  // still a CPU's worth of work to hand out.
  const double granted = std::ceil(*limit);
  return granted < static_cast<double>(cpus) ? std::max(1, static_cast<int>(granted)) : cpus;
}

}  // namespace kovtan::cpu_cores
