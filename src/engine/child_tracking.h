// Child tracking for the length of a job: while the tracking launcher is in the process-wide launcher slot,
// every child is first offered to the hardware-encoder layer (which may take a GPU slot and rewrite the
// command), then registered so that _kill_children can kill it on abort; its slot goes back at the first
// poll or wait that sees its end. Thread-safety: children may be started, polled, waited for, killed and
// destroyed on any threads while _kill_children runs on another; the registry's lock is held only for one
// insert, erase or copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/process.h"

namespace kovtan::engine_main {

class TrackedPopen : public process::Child {
 public:
  // Claims a GPU slot for the command (hw_encode::claim), launches the rewritten or the original command,
  // then registers the child. A failed launch gives a claimed slot back with code 1 (which switches
  // hardware encoding off), registers nothing and rethrows.
  TrackedPopen(std::vector<std::string> args, process::LaunchOptions opts = {});
  // Leaves the registry; a child still running is killed and reaped (as for any Child), and a slot still
  // held goes back with the status seen.
  ~TrackedPopen() override;

  std::optional<int> poll() override;
  int wait(std::optional<double> timeout_s = std::nullopt) override;

  // Gives a held slot back to hw_encode::release(returncode), at most once however many threads see the end.
  void _release_gpu(int returncode);
  bool gpu_slot() const { return gpu_slot_.load(); }

  struct Registration;

 private:
  struct Claimed {
    std::vector<std::string> args;  // what is launched
    bool slot = false;
    std::shared_lock<std::shared_mutex> launching;  // held until the child is registered
  };
  static Claimed claim(std::vector<std::string> args);
  TrackedPopen(Claimed claimed, process::LaunchOptions opts);

  std::atomic<bool> gpu_slot_{false};
  std::shared_ptr<Registration> registration_;
};

// The registry of tracked children: non-owning, an entry leaves when its child object is destroyed, and it
// is never cleared.
class ChildRegistry {
 public:
  std::size_t size() const;
  bool contains(const process::Child* child) const;
};
ChildRegistry& _children();

// Kills every registered child that still runs (a child that has ended is reaped by the poll, giving its slot
// back, and left alone). Errors of a poll or a kill are ignored; killed children are not waited for.
void _kill_children();

// The tracking launcher (constructs TrackedPopen), which a job puts into the process-wide launcher slot,
// and the plain launcher that is in the slot at start-up.
process::Launcher tracked_launcher();
extern const process::Launcher OrigPopen;

}  // namespace kovtan::engine_main
