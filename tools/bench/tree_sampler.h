// Watches every process below this one (the benchmark's children and all their descendants) while a
// measurement runs: the largest resident memory the whole tree held at once, and the most clip encodes that
// ran at once. Resident memory is read from /proc/<pid>/statm every few milliseconds and summed over the
// tree, so pages a process shares with another (the shared libraries every ffmpeg maps) count once per
// process: the figure is an upper bound of what the tree needs. A process that lives and dies between two
// samples is not seen. The benchmark itself is not counted (it holds the loopback service and the sampler).
// Open descriptors are counted from /proc/<pid>/fd in the same samples; a folder given to watch() is
// measured too (the bytes of its files), for a job's work folder.
// Thread-safety: one sampler per measurement; start and stop from the thread that owns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace kovtan::bench {

// The render's phases, told apart by what its ffmpeg children write: clip segments ("clip_<n>.mp4"), the
// stretches of a staged join ("join_stage_<d>_<k>.mkv") and the joined track ("base_video.mp4"). A sample
// belongs to the latest phase that has a child running in it.
enum class Phase { kOther = 0, kClipEncodes, kStageJoins, kFinalJoin };
inline constexpr int kPhases = 4;

struct TreePeak {
  std::size_t rss_bytes = 0;  // largest sum of resident memory over the tree in one sample
  int processes = 0;          // most processes in the tree in one sample
  int clip_encodes = 0;       // most ffmpeg children writing clip segments ("clip_<n>.mp4") in one sample
  int stage_joins = 0;        // most stage joins running at once
  std::size_t phase_rss_bytes[kPhases] = {};  // the largest tree sum among the samples of each phase
  std::size_t largest_join_bytes = 0;         // the most one join child (stage or final) held
  int descriptors = 0;        // most descriptors one process of the tree held open in one sample
  int tree_descriptors = 0;   // most descriptors the whole tree held open in one sample
  std::size_t folder_bytes = 0;  // largest size of the watched folder's files in one sample
};

class TreeSampler {
 public:
  TreeSampler() = default;
  ~TreeSampler();
  TreeSampler(const TreeSampler&) = delete;
  TreeSampler& operator=(const TreeSampler&) = delete;

  // A folder whose size to sample as well; call before start().
  void watch(std::string folder) { folder_ = std::move(folder); }
  void start();
  // Stops sampling (after one last sample) and returns the peaks seen since start().
  TreePeak stop();

 private:
  void sample();

  std::thread thread_;
  std::atomic<bool> running_{false};
  TreePeak peak_;
  std::string folder_;
};

}  // namespace kovtan::bench
