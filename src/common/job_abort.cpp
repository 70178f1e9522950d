#include "common/job_abort.h"

#include <mutex>

#include "common/clock.h"

namespace kovtan::job_abort {
namespace {

std::mutex& slot_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const std::atomic<bool>>& slot() {
  static std::shared_ptr<const std::atomic<bool>> flag;
  return flag;
}

}  // namespace

void install(std::shared_ptr<const std::atomic<bool>> flag) {
  std::lock_guard lock(slot_mu());
  slot() = std::move(flag);
}

void clear() { install(nullptr); }

std::shared_ptr<const std::atomic<bool>> installed() {
  std::lock_guard lock(slot_mu());
  return slot();
}

bool requested() {
  std::shared_ptr<const std::atomic<bool>> flag;
  {
    std::lock_guard lock(slot_mu());
    flag = slot();
  }
  return flag && flag->load();
}

bool wait_s(double s) { return clock().sleep_s_unless(s, requested); }

}  // namespace kovtan::job_abort
