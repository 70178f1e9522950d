#include "common/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/fd.h"

namespace kovtan::http {
namespace {

constexpr size_t kMaxBody = 32u << 20;       // a service answer larger than this is not an answer
constexpr size_t kMaxErrorBody = 64u << 10;  // what is kept of an error page during a download
constexpr double kMaxConnectS = 10.0;

CURLcode global_init() { return static_cast<CURLcode>(curl_ready()); }

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() { curl_easy_cleanup(h); }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool is_url_char(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '"' && c != '\'' && c != '<' && c != '>';
}

// Removes `secret` and any URL's query or user info from a text meant for a message.
std::string scrub(std::string text, const std::string& secret) {
  if (!secret.empty()) {
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  }
  for (size_t from = 0, mark; (mark = text.find("://", from)) != std::string::npos;) {
    size_t begin = mark;
    while (begin > 0 && is_url_char(text[begin - 1])) --begin;
    size_t end = mark + 3;
    while (end < text.size() && is_url_char(text[end])) ++end;
    std::string clean = redact_url(std::string_view(text).substr(begin, end - begin));
    text.replace(begin, end - begin, clean);
    from = begin + clean.size();
  }
  return text;
}

std::string failure_text(const char* method, const std::string& url, const std::string& detail,
                         const std::string& secret = {}) {
  return scrub(std::string(method) + " " + redact_url(url) + ": " + detail, secret);
}

std::string curl_detail(CURLcode rc, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

long to_ms(double s) { return static_cast<long>(std::max(1.0, std::ceil(s * 1000.0))); }

bool positive(double s) { return std::isfinite(s) && s > 0; }

void set_common(CURL* h, const std::string& url, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix; timeouts need no alarm
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kovtan-engine");
}

// ---- POST ----

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // aborts with CURLE_WRITE_ERROR
  try {
    body->append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

Response refuse(const char* method, const std::string& url, const std::string& why,
                const std::string& secret = {}) {
  Response r;
  r.error = failure_text(method, url, why, secret);
  return r;
}

// How long a post may take: the whole exchange, or connecting and each wait for data.
enum class Bound { Whole, PerStep };

void set_post_timeouts(CURL* h, double timeout_s, Bound bound) {
  if (bound == Bound::Whole) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(timeout_s));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(std::min(timeout_s, kMaxConnectS)));
    return;
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(timeout_s));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeout_s));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(timeout_s))));
}

// libcurl asks this many times a second while a transfer runs, waiting or not; non-zero ends the transfer.
int post_cancel_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;
}

Response post(const std::string& url, const std::string& body_json, const std::string& bearer_token,
              double timeout_s, Bound bound, const std::function<bool()>& cancelled = {}) {
  if (!positive(timeout_s)) return refuse("POST", url, "the timeout must be a positive number of seconds");
  if (cancelled && cancelled()) return refuse("POST", url, "cancelled");
  if (bearer_token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return refuse("POST", url, "the bearer token contains a line break or a NUL", bearer_token);
  if (CURLcode rc = global_init(); rc != CURLE_OK) return refuse("POST", url, curl_easy_strerror(rc));
  EasyHandle easy;
  if (easy.h == nullptr) return refuse("POST", url, "libcurl could not start a request");

  HeaderList headers;
  bool headers_ok = headers.add("Content-Type: application/json") && headers.add("Expect:") &&
                    (bearer_token.empty() || headers.add("Authorization: Bearer " + bearer_token));
  if (!headers_ok) return refuse("POST", url, "out of memory");

  char errbuf[CURL_ERROR_SIZE] = "";
  Response r;
  CURL* h = easy.h;
  set_common(h, url, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_json.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_json.size()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // never carry the token to another address
  set_post_timeouts(h, timeout_s, bound);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  if (cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, post_cancel_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string detail = rc == CURLE_ABORTED_BY_CALLBACK   ? std::string("cancelled")
                         : r.body.size() >= kMaxBody ? std::string("the answer is too large")
                                                      : curl_detail(rc, errbuf);
    return refuse("POST", url, detail, bearer_token);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  if (r.status == 0) return refuse("POST", url, "no HTTP status in the answer");
  return r;
}

}  // namespace

Response post_json(const std::string& url, const std::string& body_json, const std::string& bearer_token,
                   double timeout_s) {
  return post(url, body_json, bearer_token, timeout_s, Bound::Whole);
}

Response post_json_per_step(const std::string& url, const std::string& body_json, const std::string& bearer_token,
                            double step_timeout_s, const std::function<bool()>& cancelled) {
  return post(url, body_json, bearer_token, step_timeout_s, Bound::PerStep, cancelled);
}

namespace {

// ---- GET to a file ----

struct Download {
  CURL* h = nullptr;
  int fd = -1;
  int write_errno = 0;
  bool error_answer = false;
  std::string error_body;
  Progress progress;
  bool cancelled = false;
  std::exception_ptr progress_error;
  uint64_t written = 0;
  std::function<bool(uint64_t)> within_limits;
  bool over_limit = false;
  std::function<bool()> cancelled_by_caller;
};

size_t write_download(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(d->h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {  // an error page is the caller's to read, not the file's content
    d->error_answer = true;
    size_t keep = std::min(n, kMaxErrorBody - std::min(kMaxErrorBody, d->error_body.size()));
    d->error_body.append(data, keep);
    return n;
  }
  if (d->within_limits && !d->within_limits(d->written + n)) {
    d->over_limit = true;
    return 0;
  }
  if (const int err = write_all(d->fd, data, n)) {
    d->write_errno = err;
    return 0;
  }
  d->written += n;
  return n;
}

// libcurl calls this often while bytes move and about once a second while idle.
int report_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  try {
    const bool go_on = (!d->cancelled_by_caller || !d->cancelled_by_caller()) &&
                       (!d->progress || d->progress(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(dltotal)));
    if (go_on) return 0;
  } catch (...) {
    d->progress_error = std::current_exception();
  }
  d->cancelled = true;
  return 1;
}

void set_get_options(CURL* h, const GetOptions& options, Download& d) {
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  double connect_s = kMaxConnectS;
  if (positive(options.timeout_s)) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(options.timeout_s));
    connect_s = std::min(options.timeout_s, kMaxConnectS);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(connect_s));
  if (positive(options.stall_s)) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.min_rate_bytes_per_s));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(options.stall_s))));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_download);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  if (d.progress || d.cancelled_by_caller) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, report_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &d);
  }
}

std::string download_failure(CURLcode rc, const char* errbuf, const Download& d, const std::string& path) {
  if (d.over_limit) return "the answer went beyond what the caller allows";
  if (d.write_errno != 0) return "cannot write " + path + ": " + std::strerror(d.write_errno);
  if (d.cancelled) return "cancelled";
  return curl_detail(rc, errbuf);
}

}  // namespace

Response get_to_file(const std::string& url, const std::string& path, const GetOptions& options,
                     Progress progress) {
  if (CURLcode rc = global_init(); rc != CURLE_OK) return refuse("GET", url, curl_easy_strerror(rc));
  EasyHandle easy;
  if (easy.h == nullptr) return refuse("GET", url, "libcurl could not start a request");
  Download d;
  d.h = easy.h;
  d.progress = std::move(progress);
  d.within_limits = options.within_limits;
  d.cancelled_by_caller = options.cancelled;
  if (d.cancelled_by_caller && d.cancelled_by_caller()) return refuse("GET", url, "cancelled");
  const int create = options.exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, 0666));
  if (!file) return refuse("GET", url, "cannot write " + path + ": " + std::strerror(errno));

  d.fd = file.get();

  char errbuf[CURL_ERROR_SIZE] = "";
  set_common(easy.h, url, errbuf);
  set_get_options(easy.h, options, d);
  CURLcode rc = curl_easy_perform(easy.h);
  const int close_errno = file.reset();
  if (d.progress_error) std::rethrow_exception(d.progress_error);
  if (rc != CURLE_OK) return refuse("GET", url, download_failure(rc, errbuf, d, path));
  if (close_errno != 0) return refuse("GET", url, "cannot write " + path + ": " + std::strerror(close_errno));

  Response r;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &r.status);
  if (r.status == 0) return refuse("GET", url, "no HTTP status in the answer");
  if (d.error_answer) r.body = std::move(d.error_body);
  return r;
}

Response get_to_file(const std::string& url, const std::string& path, double timeout_s, Progress progress) {
  GetOptions options;
  options.timeout_s = timeout_s;
  return get_to_file(url, path, options, std::move(progress));
}

int curl_ready() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    size_t authority_end = rest.find_first_of("/?#");
    size_t at = rest.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

}  // namespace kovtan::http
