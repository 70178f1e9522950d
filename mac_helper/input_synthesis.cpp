#include "mac_helper/input_synthesis.h"

#include <cmath>
#include <limits>

#include "common/clock.h"
#include "mac_helper/text_clean.h"
#include "mac_helper/windows.h"

namespace kovtan::mac_helper {

const std::map<long long, uint16_t> macKey = [] {
  std::map<long long, uint16_t> m = {{8, 51},   {9, 48},   {13, 36},  {16, 56},  {17, 59},  {18, 58},
                                     {27, 53},  {32, 49},  {33, 116}, {34, 121}, {35, 119}, {36, 115},
                                     {37, 123}, {38, 126}, {39, 124}, {40, 125}, {46, 117}, {91, 55}};
  const uint16_t letters[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
  for (int i = 0; i < 26; ++i) m[65 + i] = letters[i];
  const uint16_t digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (int i = 0; i < 10; ++i) m[48 + i] = digits[i];
  return m;
}();

const std::map<long long, uint64_t> modifierFlag = {
    {16, 0x20000}, {17, 0x40000}, {18, 0x80000}, {91, 0x100000}};

namespace {

const char* const kNoKey = "That key cannot be pressed on a Mac.";

void refuseIfOwnWindowAt(State& st, Point p) {
  if (auto owner = windowOwnerAt(st, p); owner && *owner == st.ownPid) throw Fail(kSelfDrive);
}

void refuseIfOwnKeyboard(State& st) {
  if (auto pid = st.platform.keyboardTargetPid(); pid && *pid == st.ownPid) throw Fail(kSelfDrive);
}

}  // namespace

bool moveCmd(State& st, long long x, long long y) {
  // The refusal looks where the pointer will be: a point past an edge lands on that edge.
  Point p = landingPoint(st, Point{static_cast<double>(x), static_cast<double>(y)});
  refuseIfOwnWindowAt(st, p);
  return st.platform.postMouse(st.buttonHeld ? kLeftMouseDragged : kMouseMoved, p, 1, st.heldFlags);
}

bool btnCmd(State& st, bool press) {
  Point p = pointer(st);
  if (press) {
    refuseIfOwnWindowAt(st, p);
    double now = kovtan::clock().monotonic_s();
    int64_t count = 1;
    if (st.lastDown && now - st.lastDown->time_s < 0.45 &&
        std::hypot(st.lastDown->point.x - p.x, st.lastDown->point.y - p.y) < 5)
      count = st.lastDown->count + 1;
    if (!st.platform.postMouse(kLeftMouseDown, p, count, st.heldFlags)) return false;
    st.lastDown = LastDown{now, p, count};
    st.buttonHeld = true;
    return true;
  }
  int64_t count = st.lastDown ? st.lastDown->count : 1;
  if (!st.platform.postMouse(kLeftMouseUp, p, count, st.heldFlags)) return false;
  st.buttonHeld = false;
  return true;
}

bool wheelCmd(State& st, long long n) {
  long long delta = 0;
  if (__builtin_mul_overflow(n, -100LL, &delta) || delta < std::numeric_limits<int32_t>::min() ||
      delta > std::numeric_limits<int32_t>::max())
    return false;
  refuseIfOwnWindowAt(st, pointer(st));
  return st.platform.postScroll(static_cast<int32_t>(delta));
}

bool textCmd(State& st, const std::string& s) {
  auto chars = graphemes(s);
  if (chars.empty()) return true;
  refuseIfOwnKeyboard(st);
  for (auto& units : chars) {
    if (stopping(st)) return false;
    // A carriage return and line feed make one character, and one line break.
    if (units == u"\r\n") units.pop_back();
    if (!st.platform.postUnicode(units, true)) return false;
    if (!st.platform.postUnicode(units, false)) return false;
    sleepMs(4);
  }
  return true;
}

bool keyCmd(State& st, long long vk, bool press) {
  auto it = macKey.find(vk);
  if (it == macKey.end()) throw Fail(kNoKey);
  if (press) refuseIfOwnKeyboard(st);
  if (auto mf = modifierFlag.find(vk); mf != modifierFlag.end()) {
    uint64_t flags = press ? (st.heldFlags | mf->second) : (st.heldFlags & ~mf->second);
    if (!st.platform.postKey(it->second, press, true, flags)) return false;
    st.heldFlags = flags;
    return true;
  }
  if (!st.platform.postKey(it->second, press, false, st.heldFlags)) return false;
  if (press)
    st.heldKeys.insert(it->second);
  else
    st.heldKeys.erase(it->second);
  return true;
}

Json cursorCmd(State& st) {
  Point p = pointer(st);
  Json j = Json::object();
  j["x"] = trunc_ll(p.x);
  j["y"] = trunc_ll(p.y);
  return j;
}

void releaseAll(State& st) {
  if (st.buttonHeld) btnCmd(st, false);
  for (uint16_t code : std::set<uint16_t>(st.heldKeys))
    if (st.platform.postKey(code, false, false, st.heldFlags)) st.heldKeys.erase(code);
  for (auto& [vk, flag] : modifierFlag)
    if (st.heldFlags & flag) keyCmd(st, vk, false);
}

}  // namespace kovtan::mac_helper
