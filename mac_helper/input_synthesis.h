// Mouse and keyboard synthesis for the agent: Windows-style virtual keys translated through `macKey`,
// modifiers held across commands in `heldFlags` and applied to later mouse and key events, moves that become
// drags while the button is held (a move past an edge of the screens lands on that edge), and multi-click
// counting (a press within 0.45 s and 5 points of the last one counts one more). Commands answer false when
// their event cannot be made, leaving the state as it was; presses aimed at the calling application's
// windows raise `Fail` with the self-drive sentence. A `text` stops at the next character once the process
// is asked to stop (and then answers false); a carriage return followed by a line feed is one line break.
#pragma once

#include <map>
#include <optional>

#include "common/json.h"
#include "mac_helper/state.h"

namespace kovtan::mac_helper {

extern const std::map<long long, uint16_t> macKey;
extern const std::map<long long, uint64_t> modifierFlag;

bool moveCmd(State& st, long long x, long long y);
bool btnCmd(State& st, bool press);
bool wheelCmd(State& st, long long n);
bool textCmd(State& st, const std::string& s);
// Raises Fail "That key cannot be pressed on a Mac." for a key without an entry.
bool keyCmd(State& st, long long vk, bool press);
Json cursorCmd(State& st);

// Lets go of a held button, held modifiers and held keys (end of the desktop session).
void releaseAll(State& st);

}  // namespace kovtan::mac_helper
