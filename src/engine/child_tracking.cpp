#include "engine/child_tracking.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "media_tools/hw_encode.h"

namespace kovtan::engine_main {

// The registry's handle on one child. `child` is cleared (under `mu`) when the child object is destroyed, so
// _kill_children, which polls and kills under `mu`, never touches a destroyed child.
struct TrackedPopen::Registration {
  explicit Registration(TrackedPopen* c) : child(c) {}
  std::mutex mu;
  TrackedPopen* child;
};

namespace {

std::mutex g_registry_mu;

// A child is started and registered under the shared side, and a kill sweep takes the exclusive side: a child
// whose process already runs is always in the registry the sweep reads, even when the sweep comes from an
// interruption that ends the process before the launching thread would run again.
std::shared_mutex g_launch_gate;

std::unordered_map<const process::Child*, std::shared_ptr<TrackedPopen::Registration>>& registry() {
  static auto* entries =
      new std::unordered_map<const process::Child*, std::shared_ptr<TrackedPopen::Registration>>();
  return *entries;  // never destroyed: children may still leave it while the process exits
}

void registry_insert(const process::Child* child, std::shared_ptr<TrackedPopen::Registration> reg) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  registry().emplace(child, std::move(reg));
}

void registry_erase(const process::Child* child) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  registry().erase(child);
}

std::vector<std::shared_ptr<TrackedPopen::Registration>> registry_snapshot() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  std::vector<std::shared_ptr<TrackedPopen::Registration>> out;
  out.reserve(registry().size());
  for (const auto& [child, reg] : registry()) out.push_back(reg);
  return out;
}

}  // namespace

const process::Launcher OrigPopen = process::plain_launcher();

TrackedPopen::Claimed TrackedPopen::claim(std::vector<std::string> args) {
  // The slot is claimed before the gate is taken: waiting for a slot must not hold a kill sweep back.
  std::optional<std::vector<std::string>> rewritten = hw_encode::claim(args);
  std::shared_lock<std::shared_mutex> launching(g_launch_gate);
  if (!rewritten) return {std::move(args), false, std::move(launching)};
  if (rewritten->empty()) return {std::move(args), true, std::move(launching)};
  return {std::move(*rewritten), true, std::move(launching)};
}

TrackedPopen::TrackedPopen(std::vector<std::string> args, process::LaunchOptions opts)
    : TrackedPopen(claim(std::move(args)), std::move(opts)) {}

TrackedPopen::TrackedPopen(Claimed claimed, process::LaunchOptions opts) try
    : process::Child(std::move(claimed.args), std::move(opts)), gpu_slot_(claimed.slot) {
  registration_ = std::make_shared<Registration>(this);
  registry_insert(this, registration_);
  claimed.launching.unlock();
} catch (...) {
  // The slot was taken for a command that never ran: give it back as a failure, which also moves later
  // encodes onto the CPU.
  if (claimed.slot) hw_encode::release(1);
}

TrackedPopen::~TrackedPopen() {
  if (registration_) {
    {
      std::lock_guard<std::mutex> lock(registration_->mu);
      registration_->child = nullptr;
    }
    registry_erase(this);
  }
  if (!gpu_slot_.load()) return;
  // Nobody will look at this child again: end it as Child's destructor would, but here, where its status
  // can still give the slot back.
  try {
    if (!poll()) {
      kill();
      wait();
    }
  } catch (...) {
  }
}

void TrackedPopen::_release_gpu(int returncode) {
  if (gpu_slot_.exchange(false)) hw_encode::release(returncode);
}

std::optional<int> TrackedPopen::poll() {
  std::optional<int> rc = process::Child::poll();
  if (rc) _release_gpu(*rc);
  return rc;
}

int TrackedPopen::wait(std::optional<double> timeout_s) {
  int rc;
  try {
    rc = process::Child::wait(timeout_s);
  } catch (...) {
    // A wait that timed out leaves the slot with the running child; any other failure after the end is
    // known still gives it back.
    if (std::optional<int> known = returncode()) _release_gpu(*known);
    throw;
  }
  _release_gpu(rc);
  return rc;
}

std::size_t ChildRegistry::size() const {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  return registry().size();
}

bool ChildRegistry::contains(const process::Child* child) const {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  return registry().count(child) != 0;
}

ChildRegistry& _children() {
  static ChildRegistry view;
  return view;
}

void _kill_children() {
  std::unique_lock<std::shared_mutex> no_launches(g_launch_gate);
  for (const auto& reg : registry_snapshot()) {
    std::lock_guard<std::mutex> lock(reg->mu);
    if (reg->child == nullptr) continue;  // destroyed since the snapshot
    try {
      if (!reg->child->poll()) reg->child->kill();
    } catch (...) {
      // One child's trouble must not spare the others.
    }
  }
}

process::Launcher tracked_launcher() {
  return [](std::vector<std::string> args, process::LaunchOptions opts) -> std::unique_ptr<process::Child> {
    return std::make_unique<TrackedPopen>(std::move(args), std::move(opts));
  };
}

}  // namespace kovtan::engine_main
