// HTTP client over libcurl: JSON posts with a bearer token to the editor's service, and streamed downloads
// to a file. Only http and https are spoken, TLS peers are verified, and no error text ever carries a URL's
// query, its user info, or the token. Thread-safety: every call uses its own connection handle, so calls may
// run concurrently from any threads (SIGPIPE is expected to be ignored process-wide, see process.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kovtan::http {

struct Response {
  long status = 0;    // HTTP status of a complete answer; 0 when none arrived (refused, timed out, aborted)
  std::string body;   // the answer's body (for get_to_file, only an error answer's, up to 64 KiB)
  std::string error;  // why there is no answer: a short text, set exactly when status is 0
  // The transfer worked and an answer arrived, whatever its status.
  bool ok() const { return status != 0; }
  // An answer with a 2xx status.
  bool success() const { return status >= 200 && status < 300; }
};

// POSTs `body_json` with Content-Type application/json and, unless `bearer_token` is empty, an
// Authorization: Bearer header. `timeout_s` (> 0) bounds the whole request; connecting gets at most 10 s of
// it. Redirects are answered as they come (a 3xx status), never followed with the token.
Response post_json(const std::string& url, const std::string& body_json, const std::string& bearer_token,
                   double timeout_s);

// As post_json, except that `step_timeout_s` (> 0) bounds connecting (TLS set-up included) and each wait for
// data: the exchange fails once no byte has moved for that long (libcurl's low-speed limit of 1 byte/s,
// measured in whole seconds). The whole exchange is bounded by the same time, so a peer that keeps a slow
// trickle going cannot hold the caller beyond it. `cancelled`, when given, is asked many times a second
// while the exchange runs (and before it starts); true ends it at once as a failure ("cancelled").
Response post_json_per_step(const std::string& url, const std::string& body_json, const std::string& bearer_token,
                            double step_timeout_s, const std::function<bool()>& cancelled = {});

struct GetOptions {
  double timeout_s = 0;  // the whole transfer; <= 0: no overall limit (large media may take long)
  double stall_s = 60;   // give up when less than min_rate_bytes_per_s arrives for this long; <= 0: never
  long min_rate_bytes_per_s = 1;  // the slowest transfer that still counts as moving (>= 1)
  bool exclusive = false;         // create `path` afresh (fails when anything, even a link, is there)
  // Called before each piece of the body is written, with the count it would reach; false ends the
  // transfer as a failure (nothing more is written).
  std::function<bool(uint64_t done)> within_limits;
  // Asked before the transfer starts and about once a second while it runs; true ends it as a failure
  // ("cancelled"), with nothing more written.
  std::function<bool()> cancelled;
};

// Called as bytes arrive with the count so far and the announced size (0 when unknown); false aborts.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Streams a GET into `path` (created or truncated; the caller picks a partial-file name and cleans up).
// Redirects are followed, at most 5 and only to http/https. An answer with status >= 400 comes back as that
// status with its body in `body`, and nothing of it is written to the file. An exception thrown by
// `progress` aborts the transfer and is rethrown.
Response get_to_file(const std::string& url, const std::string& path, const GetOptions& options,
                     Progress progress = {});
Response get_to_file(const std::string& url, const std::string& path, double timeout_s,
                     Progress progress = {});

// libcurl's process-wide set-up, made once by whichever caller comes first (curl_global_init itself is not
// thread-safe); every client here asks before its first handle. Returns libcurl's CURLcode (0: ready).
int curl_ready();

// `url` without its user info, query and fragment: the form that may appear in messages.
std::string redact_url(std::string_view url);

}  // namespace kovtan::http
