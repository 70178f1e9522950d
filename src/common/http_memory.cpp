#include "common/http_memory.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>

namespace kovtan::http {
namespace {

using Clock = std::chrono::steady_clock;

CURLcode global_init_once() { return static_cast<CURLcode>(curl_ready()); }

Response refused(const std::string& url, const std::string& why) {
  Response r;
  r.error = "GET " + redact_url(url) + ": " + why;
  return r;
}

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool starts_with_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// Transfer state: the body so far and when the last byte (of headers or body) arrived.
struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  Clock::time_point last_activity = Clock::now();
  Clock::duration idle_limit{};
  bool idle_timed_out = false;
  const std::function<bool()>* cancelled = nullptr;
  bool was_cancelled = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = Clock::now();
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  try {
    t->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// libcurl calls this often while bytes move and about once a second while idle.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (*t->cancelled && (*t->cancelled)()) {
    t->was_cancelled = true;
    return 1;
  }
  if (Clock::now() - t->last_activity < t->idle_limit) return 0;
  t->idle_timed_out = true;
  return 1;
}

struct Handles {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handles() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  bool add_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) return false;
    headers = next;
    return true;
  }
};

std::string seconds_text(double s) {
  double whole = std::round(s);
  if (std::fabs(s - whole) < 1e-9) return std::to_string(static_cast<long long>(whole)) + " s";
  return std::to_string(s) + " s";
}

}  // namespace

Response get_to_memory(const std::string& url, const MemoryGetOptions& options) {
  if (!std::isfinite(options.step_timeout_s) || options.step_timeout_s <= 0)
    return refused(url, "the time-out must be a positive number of seconds");
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
      return refused(url, "a request header is malformed");
  }
  if (options.cancelled && options.cancelled()) return refused(url, "cancelled");
  if (CURLcode rc = global_init_once(); rc != CURLE_OK) return refused(url, curl_easy_strerror(rc));
  Handles h;
  if (h.easy == nullptr) return refused(url, "libcurl could not start a request");
  for (const auto& [name, value] : options.headers) {
    if (!h.add_header(name + ": " + value)) return refused(url, "out of memory");
  }

  Transfer t;
  t.max_body = options.max_body_bytes;
  t.idle_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.step_timeout_s));
  t.cancelled = &options.cancelled;
  const bool has_deadline = std::isfinite(options.deadline_s) && options.deadline_s > 0;
  const double connect_s = has_deadline ? std::min(options.step_timeout_s, options.deadline_s) : options.step_timeout_s;
  long connect_ms = static_cast<long>(std::max(1.0, std::ceil(connect_s * 1000.0)));

  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "kovtan-engine");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, options.max_redirects)));
  // A file asked for over TLS must not arrive in the clear through a redirect.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(url) ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (has_deadline) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, std::ceil(options.deadline_s * 1000.0))));
  }
  if (options.min_rate_bytes_per_s > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.min_rate_bytes_per_s);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(options.step_timeout_s))));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  t.last_activity = Clock::now();
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    if (t.too_large) return refused(url, "the answer is larger than " + std::to_string(t.max_body) + " bytes");
    if (t.was_cancelled) return refused(url, "cancelled");
    if (t.idle_timed_out) return refused(url, "no data for " + seconds_text(options.step_timeout_s));
    return refused(url, errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  Response r;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  if (r.status == 0) return refused(url, "no HTTP status in the answer");
  r.body = std::move(t.body);
  return r;
}

}  // namespace kovtan::http
