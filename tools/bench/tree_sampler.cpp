#include "tree_sampler.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kovtan::bench {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(20);

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Entry {
  int ppid = 0;
  std::string name;
};

// Every process's parent and name, from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may hold
// spaces and parentheses, so the fields are read after its last ')').
std::map<int, Entry> process_table() {
  std::map<int, Entry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid) table[static_cast<int>(pid)] = {ppid, stat.substr(open + 1, close - open - 1)};
  }
  ::closedir(proc);
  return table;
}

std::vector<int> descendants_of(int root, const std::map<int, Entry>& table) {
  std::multimap<int, int> children;
  for (const auto& [pid, entry] : table) children.emplace(entry.ppid, pid);
  std::vector<int> found;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    const int parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

std::size_t resident_bytes(int pid) {
  std::istringstream statm(read_text("/proc/" + std::to_string(pid) + "/statm"));
  std::size_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The phase an ffmpeg works in, by the file it writes last (its last argument): a clip segment
// ("…/clip_12.mp4"; a shared run writes several, a clip's last), a stretch of a staged join
// ("…/join_stage_0_3.mkv", or .nut from an engine built before the stretches moved to Matroska, so that a
// before/after pair is told apart alike) or the joined track. Joins read clip segments and stretches, so only
// the output tells them apart.
Phase phase_of(int pid) {
  std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  const std::size_t arg_start = cmdline.rfind('\0');
  const std::string arg = arg_start == std::string::npos ? cmdline : cmdline.substr(arg_start + 1);
  const std::size_t slash = arg.rfind('/');
  const std::string name = slash == std::string::npos ? arg : arg.substr(slash + 1);
  if (name.rfind("clip_", 0) == 0 && name.size() > 9 && ends_with(name, ".mp4") &&
      std::all_of(name.begin() + 5, name.end() - 4, [](char c) { return c >= '0' && c <= '9'; })) {
    return Phase::kClipEncodes;
  }
  if (name.rfind("join_stage_", 0) == 0 && (ends_with(name, ".mkv") || ends_with(name, ".nut"))) {
    return Phase::kStageJoins;
  }
  if (name == "base_video.mp4") return Phase::kFinalJoin;
  return Phase::kOther;
}

int open_descriptors(int pid) {
  int n = 0;
  DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return 0;
  while (const dirent* e = ::readdir(fds)) n += e->d_name[0] != '.';
  ::closedir(fds);
  return n;
}

std::size_t folder_size(const std::string& folder) {
  std::error_code ec;
  std::size_t bytes = 0;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) bytes += size;
    }
  }
  return bytes;
}

}  // namespace

TreeSampler::~TreeSampler() {
  if (thread_.joinable()) stop();
}

void TreeSampler::start() {
  peak_ = {};
  running_ = true;
  thread_ = std::thread([this] {
    while (running_) {
      sample();
      std::this_thread::sleep_for(kInterval);
    }
  });
}

TreePeak TreeSampler::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  sample();
  return peak_;
}

void TreeSampler::sample() {
  const std::map<int, Entry> table = process_table();
  std::size_t rss = 0;
  int encodes = 0, stage_joins = 0;
  Phase phase = Phase::kOther;
  const std::vector<int> tree = descendants_of(static_cast<int>(::getpid()), table);
  int tree_fds = 0;
  for (int pid : tree) {
    const std::size_t bytes = resident_bytes(pid);
    rss += bytes;
    const int fds = open_descriptors(pid);
    tree_fds += fds;
    peak_.descriptors = std::max(peak_.descriptors, fds);
    if (table.at(pid).name != "ffmpeg") continue;
    const Phase own = phase_of(pid);
    encodes += own == Phase::kClipEncodes ? 1 : 0;
    stage_joins += own == Phase::kStageJoins ? 1 : 0;
    if (own == Phase::kStageJoins || own == Phase::kFinalJoin) {
      peak_.largest_join_bytes = std::max(peak_.largest_join_bytes, bytes);
    }
    phase = std::max(phase, own);
  }
  peak_.tree_descriptors = std::max(peak_.tree_descriptors, tree_fds);
  if (!folder_.empty()) peak_.folder_bytes = std::max(peak_.folder_bytes, folder_size(folder_));
  peak_.rss_bytes = std::max(peak_.rss_bytes, rss);
  peak_.processes = std::max(peak_.processes, static_cast<int>(tree.size()));
  peak_.clip_encodes = std::max(peak_.clip_encodes, encodes);
  peak_.stage_joins = std::max(peak_.stage_joins, stage_joins);
  std::size_t& in_phase = peak_.phase_rss_bytes[static_cast<int>(phase)];
  in_phase = std::max(in_phase, rss);
}

}  // namespace kovtan::bench
