// A job's link to the editor's service for one ticket: JSON posts to the ticket's endpoints with its bearer
// token, and a background heartbeat that reports progress, hands refreshed signed URLs to the media store and
// aborts the job when the ticket ends or no heartbeat has succeeded for OFFLINE_GRACE_S seconds.
// Thread-safety: every member may be called from any thread; message/percent/abort_reason are read and
// written whole. Waits go through the injectable clock (common/clock.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/json.h"

namespace kovtan::engine_main {

// A final HTTP status outside 2xx. Every other failure of a post (no connection, time-out, a reply that is
// not JSON) is a plain kovtan::Error.
class HttpStatusError : public Error {
 public:
  explicit HttpStatusError(long code);
  long code() const { return code_; }

 private:
  long code_;
};

// Where heartbeat replies deliver refreshed signed URLs: the job's media store, given the reply's `urls`.
// It is called on the heartbeat thread and takes the store's own lock.
using MediaUrls = std::function<void(const Json& urls)>;

// A flag set once, whose waits with a time-out are measured on the injectable clock: on the system clock a
// waiter sleeps until the deadline or the set; on any other clock it re-reads the clock every few
// milliseconds, so a test that advances a ManualClock wakes it.
class StopEvent {
 public:
  void set();
  // True when the flag is set (now or during the wait), false when `timeout_s` passed first.
  bool wait_s(double timeout_s);
  // How many waits have begun; a wait's deadline is fixed once it is counted.
  int waits_begun() const;
  // Seconds of real (steady) time since the flag was set; negative while it is not set.
  double seconds_since_set() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::chrono::steady_clock::time_point set_at_;
  int waits_begun_ = 0;
};

inline constexpr const char* RENDER_ENDED = "This render was cancelled or has expired";
inline constexpr const char* RENDER_OFFLINE = "Lost connection to Kovtan — local rendering needs an internet connection";

class ServerSession {
 public:
  // Reads the capsule's api_base, ticket_id, session_token (required) and heartbeat_interval_s (optional:
  // absent or reading as false gives 20, a real is cut toward zero, a text must hold a whole number, and
  // anything below 5 becomes 5). Posts nothing. Throws kovtan::Error for a missing key or a bad interval.
  ServerSession(const Json& capsule, MediaUrls media, std::string ended = RENDER_ENDED,
                std::string offline = RENDER_OFFLINE);
  // stop(), then: once destroyed, the session never calls on_abort.
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // One POST of `body` to <base>/<path>; returns the parsed reply ({} for an empty body). `timeout_s` bounds
  // connecting and each wait for data, not the whole exchange. No retry; failures are raised.
  Json _post(const std::string& path, const Json& body, double timeout_s = 15);
  // Posts {"message": first 200 code points of message, "percent": percent when set}; on success records
  // the time, then hands a non-empty `urls` of the reply to the attached store. Raises what _post raises,
  // and a plain error (after the success was recorded) for a reply that is not an object.
  void heartbeat();
  void attach_media(MediaUrls media);
  // Starts the "heartbeat" thread; on_abort is called at most once, on that thread, right after
  // abort_reason is set.
  void start(std::function<void()> on_abort);
  // Ends the heartbeat thread and waits for it to be gone: a heartbeat post under way is still handled in
  // full when its answer comes within half a second, and cut off soon after that (within about a second
  // more: libcurl asks about once a second while a peer is silent); an on_abort call under way finishes first (so on_abort must not wait for the
  // thread that stops the session). Called on the heartbeat thread itself, it only asks the loop to end.
  // Once it returns on any other thread, no thread of the session runs, so the job may put back
  // process-wide state that the heartbeat reads.
  void stop();

  void complete(const std::string& sha256, long long size, double seconds);
  Json complete_cutout(const std::string& sha256, long long size, long long frame_count, double seconds);
  // Posts the failure (_fail_text: at most 2000 code points, its end kept); swallows every failure.
  void fail(const std::string& error) noexcept;

  std::string message() const;
  void set_message(std::string message);
  // null: none (the heartbeat then carries no percent).
  Json percent() const;
  void set_percent(Json percent);
  std::optional<std::string> abort_reason() const;

  long long interval_s() const;
  const std::string& base() const;
  double last_ok_s() const;  // monotonic seconds of the last successful heartbeat (construction until then)
  // Whether the heartbeat thread is alive, and how many of its waits between heartbeats have begun: what a
  // test driving a ManualClock needs to know before it moves the clock.
  bool heartbeat_running() const;
  int heartbeat_waits() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread heartbeat_;
  std::mutex heartbeat_mu_;  // start() and stop() may come from different threads
};

// The job's first heartbeat, on the caller's thread: emits status "connecting", then on failure exactly one
// error event (session_ended with `ended` for 401/410, server_error "Kovtan returned HTTP <code>" for another
// status, offline with `offline` for anything else) and returns false. Never raises for a failed heartbeat.
bool _connect(ServerSession& session, const std::string& ended, const std::string& offline);

// What a fail post carries of a failure's message: the whole message up to 2000 code points; a longer one
// keeps the start of its first line (at most 200 code points), " … " and as much of its end as fits, since
// the cause of a failure comes last.
std::string _fail_text(const std::string& error);

}  // namespace kovtan::engine_main
