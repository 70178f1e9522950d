// The job protocol's two streams: one JSON request line on standard input, and event lines on standard
// output (one JSON object per line, `event` first, written in one write and flushed).
// Thread-safety: emit serialises its writes; read_request is called once, on the main thread.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kovtan::engine {

// Writes {"event": name, ...fields in order} as one line. Throws before writing anything when `fields` is not
// an object, names a field "event" or holds a value that cannot be written as JSON; throws when standard
// output cannot be written.
void emit(const std::string& event, const Json& fields = Json::object());

// The error event {"event": "error", "code": code, "message": message}, as emit writes it.
void emit_error(const std::string& code, const std::string& message);

// Reads the first line of `fd` and parses it as one JSON object. On any failure writes the bad_request
// event and returns nothing.
std::optional<Json> read_request(int fd = 0);

// Redirects event lines (tests); -1 restores standard output.
void set_event_fd(int fd);

}  // namespace kovtan::engine
