// The running job's abort flag, reachable process-wide. A job driver installs its flag when the job's
// heartbeat starts and clears it when the job ends; waits on the outside world that serve the job from any
// thread (font and media downloads) ask `requested()` while they wait, so an abort ends them within about a
// second wherever they run, not only the child processes the abort kills.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace kovtan::job_abort {

// Makes `flag` the flag that requested() reads, until clear() or the next install.
void install(std::shared_ptr<const std::atomic<bool>> flag);
void clear();
// The flag installed now; null while none is.
std::shared_ptr<const std::atomic<bool>> installed();
// Whether the installed flag is set; false while none is installed.
bool requested();
// Waits `s` seconds on the injectable clock unless the job is aborted first (within about 50 ms of the
// abort); true when the whole time passed. For the retry waits of work that serves the job.
bool wait_s(double s);

}  // namespace kovtan::job_abort
