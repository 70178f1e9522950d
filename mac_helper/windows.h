// Windows and screens: the window list the agent may see, a window's frame, bringing a window to the front
// (optionally filling its screen's usable area), a window's Accessibility element, and screen geometry.
// Rectangles are in the global display space (points, top-left origin, y down). `frameOf` and `focus` raise
// `Fail` with the user's sentence; everything else answers missing values instead of failing.
#pragma once

#include <optional>

#include "common/json.h"
#include "mac_helper/state.h"

namespace kovtan::mac_helper {

std::vector<WindowInfo> windowList(State& st, uint32_t options);
std::optional<WindowInfo> windowInfo(State& st, uint32_t id);
std::optional<Rect> windowBounds(State& st, uint32_t id);

// Accessors with the defaults the helper reads them with.
uint32_t number(const WindowInfo& w);
int32_t ownerPid(const WindowInfo& w);
long long layer(const WindowInfo& w);

uint32_t frontWindow(State& st);
Rect displayBounds(State& st, Point p);
Rect usableBounds(State& st, Point p);
// Where the pointer lands when sent to p: p itself on a screen, otherwise the nearest point of the nearest
// screen, so that a coordinate past an edge lands on that edge.
Point landingPoint(State& st, Point p);
// The rectangle keys "l", "t", "w", "h", truncated toward zero.
Json rect(const Rect& r);

Json listWindows(State& st);
Json frameOf(State& st, uint32_t id);
Json focus(State& st, uint32_t id, bool maximize);
Element axWindow(State& st, uint32_t id, int32_t pid);

// The owner of the front-most on-screen window containing p (any layer), when there is one.
std::optional<int32_t> windowOwnerAt(State& st, Point p);

}  // namespace kovtan::mac_helper
