// How a job driver ends its guarded section, the same for every driver: an abort reported as `aborted` with
// the session's reason, a failure the driver names (posted to the service's fail endpoint, then the error
// event), an error that escaped the section, and the completion post with its retries. What a driver does
// apart is said where it makes its JobOutcome or makes the call.
// Thread-safety: used on the job's thread; the abort flag may be set from the heartbeat thread meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_main.h"
#include "engine/server_session.h"

namespace kovtan::engine_main {

// What a driver says of itself when it reports.
struct OutcomeWords {
  const char* job;           // names it in the log line of an escaped error: "kovtan-engine: <job> failed: …"
  const char* failure_code;  // the error code of an escaped error ("cutout_failed")
  const char* cancelled;     // the `aborted` message when the session gives no reason ("Cutout cancelled")
};

class JobOutcome {
 public:
  JobOutcome(EngineContext& em, ServerSession& session, std::shared_ptr<std::atomic<bool>> aborted,
             OutcomeWords words)
      : em_(em), session_(session), aborted_(std::move(aborted)), words_(words) {}

  bool aborted() const { return aborted_->load(); }
  // The `aborted` error with the session's abort reason, or `cancelled` (the driver's words unless given)
  // when it has none; EXIT_ABORTED. Nothing is posted.
  int aborted_exit(const char* cancelled = nullptr) const;
  // The failure posted to the service (the session cuts it) and then the error event with `code` and the
  // whole message; EXIT_ERROR.
  int fail(const std::string& code, const std::string& message) const;
  // fail(), unless the job was aborted: then aborted_exit(cancelled). For the failures a driver lets an abort
  // win over; each driver says at the call which those are.
  int fail_unless_aborted(const std::string& code, const std::string& message,
                          const char* cancelled = nullptr) const;
  // An error that left the guarded section: `aborted` when the job was aborted, else its type and message
  // go to standard error and it is reported through fail() with the driver's failure code, every path of
  // `local_paths` in the message replaced (without_local_paths).
  int escaped(const std::string& type, const std::string& message,
              const std::vector<std::string>& local_paths = {}) const;

 private:
  EngineContext& em_;
  ServerSession& session_;
  std::shared_ptr<std::atomic<bool>> aborted_;
  OutcomeWords words_;
};

// How a completion post ended.
struct PostOutcome {
  bool posted = false;
  int refused_status = 0;  // the HTTP status that refused it; 0 when it was posted or never refused
};

// The completion post, at most four attempts: `post` returning is success. An HttpStatusError below 500 is a
// refusal that ends the tries at once, except 408 and 429, which say "not now" rather than "no" and are
// retried like a status of 500 or above and any other failure (no connection, a time-out, a reply that is
// not JSON): after attempts 0, 1 and 2 the injectable clock waits 2 × (attempt + 1) s (2, 4, 6 s); the last
// failed attempt is not waited after.
PostOutcome post_with_retries(const std::function<void()>& post);

}  // namespace kovtan::engine_main
