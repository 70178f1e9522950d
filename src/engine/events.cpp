#include "engine/events.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/fd.h"

namespace kovtan::engine {
namespace {

std::mutex g_emit_mu;
int g_event_fd = 1;

// A request carries the whole capsule (documents and signed URLs), but nothing legitimate comes near this.
constexpr size_t MAX_REQUEST_BYTES = size_t{512} << 20;

void write_line(int fd, const std::string& text) {
  if (int err = write_all(fd, text)) throw std::system_error(err, std::generic_category(), "cannot write an event line");
}

// Everything up to and including the first line feed, or to the end of input. Returns nothing when the
// line is longer than any request can be.
std::optional<std::string> read_first_line(int fd) {
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return line;
    }
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t lf = chunk.find('\n');
    line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (lf != std::string_view::npos) return line;
    if (line.size() > MAX_REQUEST_BYTES) return std::nullopt;
  }
}

}  // namespace

void emit(const std::string& event, const Json& fields) {
  // Fields are named: a list would come out as members "0", "1", ..., and an "event" field would overwrite
  // the event's name in its first place.
  if (!fields.is_object()) throw std::invalid_argument("event fields must be a JSON object");
  if (fields.contains("event")) throw std::invalid_argument("an event field cannot be called \"event\"");
  Json obj = Json::object();
  obj["event"] = event;
  for (const auto& [key, value] : fields.items()) obj[key] = value;
  const std::string line = json::dumps(obj) + "\n";
  std::lock_guard<std::mutex> lock(g_emit_mu);
  write_line(g_event_fd, line);
}

void set_event_fd(int fd) {
  std::lock_guard<std::mutex> lock(g_emit_mu);
  g_event_fd = fd < 0 ? 1 : fd;
}

void emit_error(const std::string& code, const std::string& message) {
  emit("error", Json{{"code", code}, {"message", message}});
}

std::optional<Json> read_request(int fd) {
  std::optional<Json> request;
  if (auto line = read_first_line(fd)) {
    try {
      Json value = json::parse_strict(*line);
      // The drivers need an object with text keys; anything else is as unusable as a line that is not JSON.
      if (value.is_object()) request = std::move(value);
    } catch (const std::exception&) {
    }
  }
  if (!request) emit_error("bad_request", "expected one JSON line on stdin");
  return request;
}

}  // namespace kovtan::engine
