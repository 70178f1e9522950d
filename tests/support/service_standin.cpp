#include "support/service_standin.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/process.h"
#include "support/file_bytes.h"

namespace kovtan::testing {

namespace {

// Requests served at once; more wait their turn. Enough for tests that hold a few replies in delays, and
// few enough that starting and stopping a stand-in for every test stays in the milliseconds.
constexpr std::size_t kWorkerThreads = 8;
// Far beyond any test, and short enough that a steady_clock deadline cannot overflow.
constexpr double kLongestDelayS = 86400;
// Pseudo-headers httplib adds to every request; they were never sent by the client.
const char* const kServerAddedHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// httplib gives a handler no access to its connection, so the connection's socket is found among this
// process's descriptors by its two ports and shut down. httplib's write of the answer then fails and it
// closes the socket as usual; the client sees the connection end with no answer at all.
void shut_connection(int server_port, int client_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(local) == server_port && port_of(peer) == client_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  ::closedir(dir);
}

std::string random_hex(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xff);
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

bool valid_media_name(const std::string& name) {
  return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

RecordedRequest record_of(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  auto q = req.target.find('?');
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.body = req.body;
  for (const auto& header : req.headers) {
    bool added = std::any_of(std::begin(kServerAddedHeaders), std::end(kServerAddedHeaders),
                             [&](const char* h) { return header.first == h; });
    if (!added) rec.headers.emplace(header);
  }
  return rec;
}

// The value of `key` in a raw query ("a=1&sig=ff&exp=2"); signatures are plain hex, so no decoding.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
  std::istringstream parts(query);
  std::string part;
  while (std::getline(parts, part, '&')) {
    if (part.compare(0, key.size() + 1, key + "=") == 0) return part.substr(key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

Reply::Reply(int status_, std::string body_, std::string content_type_)
    : status(status_), body(std::move(body_)), content_type(std::move(content_type_)) {}

Reply Reply::dropped() {
  Reply r;
  r.drop_connection = true;
  return r;
}

Reply Reply::delayed(double seconds) const {
  Reply r = *this;
  r.delay_s = seconds;
  return r;
}

Reply Reply::with_header(const std::string& name, const std::string& value) const {
  Reply r = *this;
  r.headers[name] = value;
  return r;
}

Reply Reply::trickled(double bytes_per_s) const {
  Reply r = *this;
  r.trickle_bytes_per_s = bytes_per_s;
  return r;
}

Reply Reply::endless_body() {
  Reply r(200, {}, "application/octet-stream");
  r.endless = true;
  return r;
}

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Json RecordedRequest::json() const {
  try {
    return kovtan::json::parse_strict(body);
  } catch (const std::exception& e) {
    throw std::runtime_error("the body of " + method + " " + path + " is not JSON: " + e.what());
  }
}

struct ServiceStandin::Impl {
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
    std::function<Reply(const RecordedRequest&)> handler;
  };
  struct Media {
    std::string bytes;
    std::string file;  // read at each request when set
    std::string sig;
  };

  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::atomic<bool> listen_ended{false};

  mutable std::mutex mu;
  mutable std::condition_variable arrived;  // a request was recorded
  std::condition_variable released;         // stop() began: delays end
  bool stopping = false;
  std::vector<RecordedRequest> log;
  std::map<std::string, Script> scripts;
  std::map<std::string, Media> media;
  std::map<std::string, int> media_get_counts;

  void start();
  void serve(const httplib::Request& req, httplib::Response& res);
  void remember(const RecordedRequest& rec);
  Reply reply_for(const RecordedRequest& rec);
  std::optional<Reply> media_reply(const RecordedRequest& rec);
  void wait_delay(double delay_s);
  void stream_body(const Reply& reply, httplib::Response& res);
  std::string add_media(const std::string& name, Media entry);
};

void ServiceStandin::Impl::start() {
  process::ignore_sigpipe();  // a dropped connection makes httplib write to a shut socket
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // One request per connection: an idle kept-alive connection would hold a worker, and so stop(), for
  // httplib's keep-alive timeout; it also keeps a dropped connection from being retried on a reused one.
  server.set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);

  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the service stand-in cannot bind a port on 127.0.0.1");
  thread = std::thread([this] {
    server.listen_after_bind();
    listen_ended = true;
  });
  // stop() only acts on a running server, so wait until the accept loop is in place (microseconds).
  while (!server.is_running() && !listen_ended) std::this_thread::yield();
  if (listen_ended) {
    thread.join();
    throw std::runtime_error("the service stand-in could not start listening");
  }
}

void ServiceStandin::Impl::remember(const RecordedRequest& rec) {
  {
    std::lock_guard lock(mu);
    log.push_back(rec);
    if (rec.method == "GET" && rec.path.rfind("/media/", 0) == 0) ++media_get_counts[rec.path.substr(7)];
  }
  arrived.notify_all();
}

std::optional<Reply> ServiceStandin::Impl::media_reply(const RecordedRequest& rec) {
  if ((rec.method != "GET" && rec.method != "HEAD") || rec.path.rfind("/media/", 0) != 0) return std::nullopt;
  Media entry;
  {
    std::lock_guard lock(mu);
    auto it = media.find(rec.path.substr(7));
    if (it == media.end()) return Reply(404, "no such media", "text/plain");
    entry = it->second;
  }
  if (query_value(rec.query, "sig") != entry.sig) return Reply(403, "bad signature", "text/plain");
  Reply reply(200, {}, "application/octet-stream");
  try {
    reply.body = entry.file.empty() ? entry.bytes : read_whole_file(entry.file);
  } catch (const std::exception& e) {
    return Reply(404, e.what(), "text/plain");
  }
  return reply;
}

Reply ServiceStandin::Impl::reply_for(const RecordedRequest& rec) {
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mu);
    auto it = scripts.find(rec.path);
    if (it != scripts.end()) {
      Script& s = it->second;
      if (!s.handler) {
        Reply r = s.replies[std::min(s.next, s.replies.size() - 1)];
        ++s.next;
        return r;
      }
      handler = s.handler;
    }
  }
  if (handler) {
    try {
      return handler(rec);  // outside the lock: a handler may look at what was recorded
    } catch (const std::exception& e) {
      return Reply(500, e.what(), "text/plain");
    }
  }
  if (auto m = media_reply(rec)) return *m;
  if (rec.method == "GET" || rec.method == "HEAD") return Reply(404, "not found", "text/plain");
  return Reply{};
}

void ServiceStandin::Impl::wait_delay(double delay_s) {
  if (delay_s <= 0) return;
  std::unique_lock lock(mu);
  released.wait_for(lock, std::chrono::duration<double>(std::min(delay_s, kLongestDelayS)),
                    [this] { return stopping; });
}

void ServiceStandin::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec = record_of(req);
  remember(rec);
  Reply reply = reply_for(rec);
  wait_delay(reply.delay_s);
  if (reply.drop_connection) {
    shut_connection(port, req.remote_port);
    return;
  }
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.endless || reply.trickle_bytes_per_s > 0) {
    res.status = reply.status;
    return stream_body(reply, res);
  }
  res.set_content(reply.body, reply.content_type);
  // Left unset, httplib answers 206 with the slice when the request asked for a range.
  if (!(reply.status == 200 && !req.ranges.empty())) res.status = reply.status;
}

// The body goes out after the handler has returned, on the same worker; stop() ends it at once.
void ServiceStandin::Impl::stream_body(const Reply& reply, httplib::Response& res) {
  if (reply.endless) {
    // Trickled: a tenth of the rate every tenth of a second.
    const double rate = reply.trickle_bytes_per_s;
    const std::size_t piece = rate > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(rate / 10)) : 64 * 1024;
    res.set_chunked_content_provider(reply.content_type, [this, rate, piece](size_t, httplib::DataSink& sink) {
      static const std::string zeros(64 * 1024, '\0');
      {
        std::unique_lock lock(mu);
        if (rate > 0 ? released.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; })
                     : stopping)
          return false;
      }
      return sink.write(zeros.data(), std::min(piece, zeros.size()));
    });
    return;
  }
  const auto gap = std::chrono::duration<double>(1.0 / reply.trickle_bytes_per_s);
  res.set_content_provider(reply.body.size(), reply.content_type,
                           [this, body = reply.body, gap](size_t offset, size_t, httplib::DataSink& sink) {
                             {
                               std::unique_lock lock(mu);
                               if (released.wait_for(lock, gap, [this] { return stopping; })) return false;
                             }
                             return sink.write(body.data() + offset, 1);
                           });
}

std::string ServiceStandin::Impl::add_media(const std::string& name, Media entry) {
  if (!valid_media_name(name)) throw std::invalid_argument("bad media name '" + name + "'");
  entry.sig = random_hex(16);
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                 .count();
  std::string sig = entry.sig;
  {
    std::lock_guard lock(mu);
    media[name] = std::move(entry);
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/media/" + name + "?sig=" + sig +
         "&exp=" + std::to_string(exp);
}

ServiceStandin::ServiceStandin() : impl_(std::make_unique<Impl>()) { impl_->start(); }

ServiceStandin::~ServiceStandin() { stop(); }

void ServiceStandin::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ServiceStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int ServiceStandin::port() const { return impl_->port; }

void ServiceStandin::script(const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("a script for " + path + " needs at least one reply");
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = Impl::Script{std::move(replies), 0, nullptr};
}

void ServiceStandin::handle(const std::string& path, std::function<Reply(const RecordedRequest&)> handler) {
  if (!handler) throw std::invalid_argument("a handler for " + path + " must be callable");
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = Impl::Script{{}, 0, std::move(handler)};
}

std::string ServiceStandin::serve_bytes(const std::string& name, std::string bytes) {
  return impl_->add_media(name, Impl::Media{std::move(bytes), {}, {}});
}

std::string ServiceStandin::serve_file(const std::string& name, const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) throw std::invalid_argument("no file to serve at " + path);
  return impl_->add_media(name, Impl::Media{{}, std::filesystem::absolute(path).string(), {}});
}

int ServiceStandin::media_gets(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->media_get_counts.find(name);
  return it == impl_->media_get_counts.end() ? 0 : it->second;
}

std::vector<RecordedRequest> ServiceStandin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> ServiceStandin::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  std::copy_if(impl_->log.begin(), impl_->log.end(), std::back_inserter(out),
               [&](const RecordedRequest& r) { return r.path == path; });
  return out;
}

bool ServiceStandin::wait_for_requests(const std::string& path, std::size_t n, double timeout_s) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, std::chrono::duration<double>(std::min(timeout_s, kLongestDelayS)), [&] {
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& r) {
             return r.path == path;
           })) >= n;
  });
}

}  // namespace kovtan::testing
