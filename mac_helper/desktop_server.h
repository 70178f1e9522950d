// The desktop command server: one JSON command per input line, exactly one compact JSON reply line per
// command, in order ({"ok": answer} or {"error": sentence}), after a first {"ready":true}. A failing command
// never ends the session; the end of input (or a stop request) does, after letting go of a held button and
// held modifiers. Argument readers are lenient: what does not read gives 0 / false / "".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "mac_helper/state.h"

namespace kovtan::mac_helper {

// Readers of command members (a missing member is a null value).
long long intArg(const Json& v);
// A coordinate: read as `intArg` reads, except that a number or a decimal string past the 64-bit range
// gives the nearest end of that range, so a point far past an edge of the screen stays past that edge.
long long coordArg(const Json& v);
uint32_t wid(const Json& v);
bool boolArg(const Json& v);
Element ref(State& st, const Json& v);

// One command object to its answer; raises Fail.
Json handle(State& st, const Json& command);
// The reply line (without newline) of one input line.
std::string replyTo(State& st, const std::string& line);

// Reads the next input line without its ending; nullopt at the end of input. A line too long to serve raises
// LineTooLong (line_reader.h), which gets its error reply, and serving goes on.
using LineSource = std::function<std::optional<std::string>()>;
void runDesktop(State& st, int32_t pid, const LineSource& next);

}  // namespace kovtan::mac_helper
