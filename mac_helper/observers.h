// The three observers: polling loops (8 ms after each poll's work) that write observer lines and end with
// status 0 once the parent that started the helper is gone. `runClicks`: "ready", then "d" per left press.
// `runWindow`: the pointer relative to one window, "<ms> p x y w h" (with " d" on a press inside) or
// "<ms> o"; ends when the window disappears. `runInput`: "k <ms> kind" per key press (never the key) and
// "c <ms> x y wl wt ww wh target" per left press.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "mac_helper/state.h"

namespace kovtan::mac_helper {

extern const std::set<uint16_t> charKeys;

// The kind of a key press, or nothing for keys that write no line; `held` picks "shortcut" over "char".
std::optional<std::string> keyKind(uint16_t code, bool held);

// The target field of a click line at p: "-" or "l t w h role\tname".
std::string clickTargetField(State& st, Point p);

// Each returns the exit status (0).
int runClicks(State& st);
int runWindow(State& st, uint32_t id);
int runInput(State& st, uint32_t id);

}  // namespace kovtan::mac_helper
