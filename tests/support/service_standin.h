// A loopback stand-in of the editor's service: an HTTP server on 127.0.0.1 (a free port) that records every
// request, answers each path from a script or a callback, and serves media behind signed URLs. It starts in
// the constructor and stops in the destructor, releasing replies that are still delaying. It serves up to 8
// requests at once (later ones wait their turn) and closes each connection after its answer.
// Thread-safety: every member may be called from any thread while requests are served.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

namespace kovtan::testing {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw text after '?', "" when none
  std::string target;  // the request target exactly as sent: undecoded path and query
  std::string body;
  std::map<std::string, std::string, CaseInsensitiveLess> headers;  // a repeated header keeps its first value

  // The header's value, "" when absent; the name is case-insensitive.
  std::string header(const std::string& name) const;
  // The body as JSON (strict); throws std::runtime_error naming the request when it is not.
  Json json() const;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  double delay_s = 0;            // waits this long before answering (stop() cuts the wait short)
  bool drop_connection = false;  // closes the connection without any answer
  std::map<std::string, std::string> headers;  // extra response headers, e.g. Retry-After
  double trickle_bytes_per_s = 0;  // > 0: the body goes out at this rate, byte by byte (a stalling peer)
  bool endless = false;            // the body never ends: zeros, as fast as the client takes them, or at the
                                   // trickle rate when one is set

  Reply() = default;
  Reply(int status, std::string body = "{}", std::string content_type = "application/json");
  // Copies with one thing changed, for scripts: {Reply::dropped(), Reply(500).delayed(2), Reply(200)}.
  static Reply dropped();
  Reply delayed(double seconds) const;
  Reply with_header(const std::string& name, const std::string& value) const;
  Reply trickled(double bytes_per_s) const;
  static Reply endless_body();
};

class ServiceStandin {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; throws std::runtime_error when it cannot.
  ServiceStandin();
  ~ServiceStandin();
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  int port() const;

  // Requests to `path` (exact, any method) take the replies in turn; the last one repeats. A new script
  // for a path replaces the old one and starts from its first reply. Throws std::invalid_argument when
  // `replies` is empty. Paths with neither script nor handler answer 200 "{}" to every method but GET and
  // HEAD, which get 404 (unless the path is served media).
  void script(const std::string& path, std::vector<Reply> replies);
  // Dynamic answers for `path`; replaces a script for that path. An exception from `handler` answers 500
  // with its message.
  void handle(const std::string& path, std::function<Reply(const RecordedRequest&)> handler);

  // Serves `bytes` (or the file's bytes, read at each request) at /media/<name> and returns its signed URL,
  // base_url() + "/media/" + name + "?sig=<random hex>&exp=<n>". A GET without that sig answers 403, an
  // unknown name 404; Range requests get 206 with the slice. A script or handler for the same path wins.
  std::string serve_bytes(const std::string& name, std::string bytes);
  std::string serve_file(const std::string& name, const std::string& path);
  // GETs that asked for /media/<name>, whatever their answer.
  int media_gets(const std::string& name) const;

  std::vector<RecordedRequest> requests() const;  // in arrival order
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // Waits until at least `n` requests to `path` have arrived (recorded on arrival, before any delay);
  // false when `timeout_s` passes first.
  bool wait_for_requests(const std::string& path, std::size_t n, double timeout_s) const;

  // Stops serving; idempotent. Delayed replies are released at once and answered.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovtan::testing
