#include "engine/server_session.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "common/http.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/pycompat.h"
#include "engine/engine_main.h"
#include "engine/events.h"

namespace kovtan::engine_main {

HttpStatusError::HttpStatusError(long code) : Error("HTTP " + std::to_string(code)), code_(code) {}

// ---- StopEvent ----

void StopEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!set_) set_at_ = std::chrono::steady_clock::now();
    set_ = true;
  }
  cv_.notify_all();
}

int StopEvent::waits_begun() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_begun_;
}

double StopEvent::seconds_since_set() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!set_) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - set_at_).count();
}

bool StopEvent::wait_s(double timeout_s) {
  const double deadline = clock().monotonic_s() + timeout_s;
  std::unique_lock<std::mutex> lock(mu_);
  ++waits_begun_;
  for (;;) {
    if (set_) return true;
    const double left = deadline - clock().monotonic_s();
    if (left <= 0) return false;
    if (dynamic_cast<SystemClock*>(&clock()) != nullptr) {
      // Bounded slices keep a huge interval from overflowing the library's time arithmetic.
      cv_.wait_for(lock, std::chrono::duration<double>(std::min(left, 3600.0)));
    } else {
      // Another clock moves when a test says so; look again shortly.
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
}

// ---- ServerSession ----

namespace {

constexpr std::size_t kHeartbeatMessageChars = 200;
constexpr std::size_t kFailMessageChars = 2000;
// Of a failure too long to post whole, at most this much of its first line goes before its end.
constexpr std::size_t kFailHeadChars = 200;
constexpr long long kDefaultIntervalS = 20;
constexpr long long kMinIntervalS = 5;
// How long a heartbeat under way when the session stops may still take (real time, whatever the clock).
constexpr double kStopGraceS = 0.5;

// How an address piece reads when written into the endpoint address.
std::string address_piece(const Json& capsule, const char* key) {
  if (!capsule.is_object() || !capsule.contains(key)) {
    throw Error(std::string("the capsule has no ") + key);
  }
  const Json& v = capsule.at(key);
  if (v.is_structured()) throw Error(std::string("the capsule's ") + key + " is not a text");
  return json_text::value_text(v);
}

long long interval_from(const Json& capsule) {
  const char* key = "heartbeat_interval_s";
  if (!capsule.contains(key) || pycompat::reads_as_false(capsule.at(key))) return kDefaultIntervalS;
  std::optional<long long> whole = pycompat::to_int(capsule.at(key));
  if (!whole) throw Error("the capsule's heartbeat_interval_s is not a whole number of seconds");
  return std::max(*whole, kMinIntervalS);
}

bool ends_ticket(long code) { return code == 401 || code == 410; }

}  // namespace

struct ServerSession::State {
  State(const Json& capsule, MediaUrls media_in, std::string ended_in, std::string offline_in)
      : ended(std::move(ended_in)),
        offline(std::move(offline_in)),
        base(address_piece(capsule, "api_base") + "/local-render/" + address_piece(capsule, "ticket_id")),
        token(address_piece(capsule, "session_token")),
        interval(interval_from(capsule)),
        media(std::move(media_in)),
        last_ok(clock().monotonic_s()) {}

  const std::string ended;
  const std::string offline;
  const std::string base;
  const std::string token;
  const long long interval;

  // Guards the fields below, each read or written whole; never held across a post or a callback.
  mutable std::mutex mu;
  Json percent = nullptr;
  MediaUrls media;
  double last_ok;
  std::optional<std::string> abort_reason;
  std::string message = "Starting";

  StopEvent stop;
  std::atomic<bool> running{false};
  // Held while on_abort runs; the session's destructor takes it to disarm the callback.
  std::mutex abort_mu;
  bool disarmed = false;

  Json post(const std::string& path, const Json& body, double timeout_s,
            const std::function<bool()>& cancelled = {}) const;
  void heartbeat();
  void abort(const std::string& reason, const std::function<void()>& on_abort);
  void loop(const std::function<void()>& on_abort);
};

Json ServerSession::State::post(const std::string& path, const Json& body, double timeout_s,
                                const std::function<bool()>& cancelled) const {
  http::Response r = http::post_json_per_step(base + "/" + path, json::dumps(body), token, timeout_s, cancelled);
  if (!r.ok()) throw Error(r.error);
  if (!r.success()) throw HttpStatusError(r.status);
  if (r.body.empty()) return Json::object();
  try {
    return json::parse_strict(r.body);
  } catch (const std::invalid_argument& e) {
    throw Error("the service's reply to " + path + " is not JSON: " + e.what());
  }
}

void ServerSession::State::heartbeat() {
  Json body = Json::object();
  Json pct;
  {
    std::lock_guard<std::mutex> lock(mu);
    body["message"] = pycompat::cut_code_points(message, kHeartbeatMessageChars);
    pct = percent;
  }
  if (!pct.is_null()) body["percent"] = pct;
  // A heartbeat that waits on the network must not hold up the end of the job: once the session is stopped,
  // its answer has a moment to arrive and be handled, then the post is cut off.
  Json reply = post("heartbeat", body, 15, [this] { return stop.seconds_since_set() > kStopGraceS; });
  MediaUrls store;
  {
    std::lock_guard<std::mutex> lock(mu);
    last_ok = clock().monotonic_s();
    store = media;
  }
  if (!reply.is_object()) throw Error("the service's heartbeat reply is not a JSON object");
  auto urls = reply.find("urls");
  if (urls != reply.end() && !pycompat::reads_as_false(*urls) && store) store(*urls);
}

void ServerSession::State::abort(const std::string& reason, const std::function<void()>& on_abort) {
  {
    std::lock_guard<std::mutex> lock(mu);
    abort_reason = reason;
  }
  std::lock_guard<std::mutex> armed(abort_mu);
  if (disarmed || !on_abort) return;
  try {
    on_abort();
  } catch (const std::exception& e) {
    log::get("server_session")->error("the job's abort callback failed: {}", e.what());
  } catch (...) {
    log::get("server_session")->error("the job's abort callback failed");
  }
}

void ServerSession::State::loop(const std::function<void()>& on_abort) {
  for (;;) {
    if (stop.wait_s(static_cast<double>(interval))) return;
    try {
      heartbeat();
    } catch (const HttpStatusError& e) {
      if (ends_ticket(e.code())) return abort(ended, on_abort);
    } catch (...) {
      // Any other failure only counts against the grace below.
    }
    double since_ok;
    {
      std::lock_guard<std::mutex> lock(mu);
      since_ok = clock().monotonic_s() - last_ok;
    }
    if (since_ok > OFFLINE_GRACE_S) return abort(offline, on_abort);
  }
}

ServerSession::ServerSession(const Json& capsule, MediaUrls media, std::string ended, std::string offline)
    : state_(std::make_shared<State>(capsule, std::move(media), std::move(ended), std::move(offline))) {}

ServerSession::~ServerSession() {
  stop();
  std::lock_guard<std::mutex> armed(state_->abort_mu);
  state_->disarmed = true;
}

Json ServerSession::_post(const std::string& path, const Json& body, double timeout_s) {
  return state_->post(path, body, timeout_s);
}

void ServerSession::heartbeat() { state_->heartbeat(); }

void ServerSession::attach_media(MediaUrls media) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->media = std::move(media);
}

void ServerSession::start(std::function<void()> on_abort) {
  std::lock_guard<std::mutex> lock(heartbeat_mu_);
  if (heartbeat_.joinable()) throw std::logic_error("the session's heartbeat is already running");
  std::shared_ptr<State> state = state_;
  state->running = true;
  heartbeat_ = std::thread([state, on_abort = std::move(on_abort)] {
    try {
      state->loop(on_abort);
    } catch (const std::exception& e) {
      log::get("server_session")->error("the heartbeat thread failed: {}", e.what());
    } catch (...) {
      log::get("server_session")->error("the heartbeat thread failed");
    }
    state->running = false;
  });
  pthread_setname_np(heartbeat_.native_handle(), "heartbeat");
}

void ServerSession::stop() {
  state_->stop.set();
  std::lock_guard<std::mutex> lock(heartbeat_mu_);
  if (!heartbeat_.joinable()) return;
  if (heartbeat_.get_id() == std::this_thread::get_id()) {
    // An on_abort that stops its own session: the loop ends right after it; the thread holds the state.
    heartbeat_.detach();
    return;
  }
  heartbeat_.join();
}

void ServerSession::complete(const std::string& sha256, long long size, double seconds) {
  Json body = Json::object();
  body["output_sha256"] = sha256;
  body["output_bytes"] = size;
  body["render_seconds"] = pycompat::py_round(seconds, 2);
  _post("complete", body);
}

Json ServerSession::complete_cutout(const std::string& sha256, long long size, long long frame_count,
                                    double seconds) {
  Json body = Json::object();
  body["output_sha256"] = sha256;
  body["output_bytes"] = size;
  body["frame_count"] = frame_count;
  body["render_seconds"] = pycompat::py_round(seconds, 2);
  return _post("cutout-complete", body, 30);
}

std::string _fail_text(const std::string& error) {
  const std::size_t total = pycompat::code_point_count(error);
  if (total <= kFailMessageChars) return error;
  // A failure's cause comes last (a child's final error lines after its description of the inputs), and
  // the engine's own sentence first: the post keeps the first line's start and the whole end.
  const std::string head = pycompat::cut_code_points(error.substr(0, error.find('\n')), kFailHeadChars);
  const std::string joint = " \u2026 ";
  const std::size_t tail_chars = kFailMessageChars - pycompat::code_point_count(head) - pycompat::code_point_count(joint);
  return head + joint + pycompat::last_code_points(error, tail_chars);
}

void ServerSession::fail(const std::string& error) noexcept {
  try {
    Json body = Json::object();
    body["error"] = _fail_text(error);
    _post("fail", body, 5);
  } catch (...) {
    // The job is failing already; its error event carries the message.
  }
}

std::string ServerSession::message() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->message;
}

void ServerSession::set_message(std::string message) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->message = std::move(message);
}

Json ServerSession::percent() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->percent;
}

void ServerSession::set_percent(Json percent) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->percent = std::move(percent);
}

std::optional<std::string> ServerSession::abort_reason() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->abort_reason;
}

long long ServerSession::interval_s() const { return state_->interval; }
const std::string& ServerSession::base() const { return state_->base; }

double ServerSession::last_ok_s() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->last_ok;
}

bool ServerSession::heartbeat_running() const { return state_->running; }
int ServerSession::heartbeat_waits() const { return state_->stop.waits_begun(); }

// ---- first contact ----

bool _connect(ServerSession& session, const std::string& ended, const std::string& offline) {
  engine::emit("status", Json{{"phase", "connecting"}, {"message", "Connecting to Kovtan"}});
  try {
    session.heartbeat();
    return true;
  } catch (const HttpStatusError& e) {
    if (ends_ticket(e.code())) {
      engine::emit_error("session_ended", ended);
    } else {
      engine::emit_error("server_error", "Kovtan returned HTTP " + std::to_string(e.code()));
    }
  } catch (const std::exception&) {
    engine::emit_error("offline", offline);
  }
  return false;
}

}  // namespace kovtan::engine_main
