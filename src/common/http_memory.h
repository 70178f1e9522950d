// GET of one small resource into memory, with headers of the caller's choosing, a time-out on connecting and
// on every wait for data, and optionally a deadline for the whole exchange, a slowest acceptable rate and a
// cancellation the caller can raise from another thread. For files of a few megabytes that are checked
// before anything is written; large media stream to a file through http.h instead. Only http and https are
// spoken and TLS peers are verified. Error texts never carry the URL's query or user info.
// Thread-safety: every call uses its own connection handle, so calls may run concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/http.h"

namespace kovtan::http {

struct MemoryGetOptions {
  // Request headers as (name, value); a "User-Agent" here replaces the engine's own.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds connecting (TLS set-up included) and each wait for data: the request fails once no byte has
  // arrived for this long. Checked about once a second while idle, so a wait may run up to a second over.
  double step_timeout_s = 30;
  // > 0: the whole exchange (connecting included) fails once it has lasted this long, however steadily a
  // peer trickles bytes.
  double deadline_s = 0;
  // > 0: the request fails once less than this many bytes a second arrived over step_timeout_s (whole
  // seconds, at least 1).
  long min_rate_bytes_per_s = 0;
  // Asked before the request starts and about once a second while it runs; true ends it as a failure.
  std::function<bool()> cancelled;
  // A longer body fails the request instead of filling memory.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Redirects followed, never from https down to http; 0 answers a 3xx as it comes.
  int max_redirects = 5;
};

// The answer's status and whole body, whatever the status; status 0 with `error` set when no complete
// answer arrived (refused, timed out, too slow, cancelled, too large, a header that holds a line break).
Response get_to_memory(const std::string& url, const MemoryGetOptions& options);

}  // namespace kovtan::http
