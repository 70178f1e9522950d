#include "mac_helper/observers.h"

#include <array>

#include "mac_helper/accessibility.h"
#include "mac_helper/text_clean.h"
#include "mac_helper/windows.h"

namespace kovtan::mac_helper {

const std::set<uint16_t> charKeys = [] {
  std::set<uint16_t> s;
  for (uint16_t c = 0; c <= 50; ++c)
    if (c != 36 && c != 48) s.insert(c);
  for (uint16_t c : {65, 67, 69, 75, 78}) s.insert(c);
  for (uint16_t c = 81; c <= 89; ++c) s.insert(c);
  for (uint16_t c = 91; c <= 95; ++c) s.insert(c);
  return s;
}();

std::optional<std::string> keyKind(uint16_t code, bool held) {
  switch (code) {
    case 36: case 76: return "enter";
    case 48: return "tab";
    case 51: case 117: return "erase";
    case 53: case 115: case 116: case 119: case 121: case 123: case 124: case 125: case 126: return "nav";
    default: break;
  }
  if (charKeys.count(code)) return held ? "shortcut" : "char";
  return std::nullopt;
}

namespace {

std::string join_ll(std::initializer_list<long long> v) {
  std::string s;
  for (long long x : v) {
    if (!s.empty()) s += ' ';
    s += std::to_string(x);
  }
  return s;
}

std::string cut_name_field(std::string name) {
  for (auto& c : name)
    if (c == '\t') c = ' ';
  // The cut counts user-perceived characters; `clean` would also trim, so cut without it.
  auto parts = graphemes(name);
  if (parts.size() <= 120) return name;
  return clean(name, 120);
}

}  // namespace

std::string clickTargetField(State& st, Point p) {
  Element e = elementAt(st, p);
  if (!e) return "-";
  Element t = clickTarget(st, e);
  auto b = box(st, t);
  if (!b || b->w <= 0 || b->h <= 0) return "-";
  std::string r = role(st, t);
  return join_ll({trunc_ll(b->x), trunc_ll(b->y), trunc_ll(b->w), trunc_ll(b->h)}) + " " + r + "\t" +
         cut_name_field(name(st, t, r));
}

int runClicks(State& st) {
  // The button's state is read before "ready" goes out: a press that comes right after the reader has seen
  // "ready" must be a change from that state, or it would be lost.
  bool prev = leftDown(st);
  emit(st, "ready");
  while (!orphaned(st)) {
    bool down = leftDown(st);
    if (down && !prev) emit(st, "d");
    sleepMs(8);
    prev = down;
  }
  return 0;
}

int runWindow(State& st, uint32_t id) {
  bool prev = leftDown(st);
  auto frame = windowBounds(st, id);
  if (!frame) return 0;
  std::string last;
  for (unsigned long polls = 0;;) {
    if (orphaned(st)) return 0;
    Point p = pointer(st);
    bool down = leftDown(st);
    long long w = trunc_ll(frame->w), h = trunc_ll(frame->h);
    bool inside = w > 0 && h > 0 && frame->contains(p);
    std::string line;
    bool flagged = false;
    if (inside) {
      line = "p " + join_ll({trunc_ll(p.x - frame->x), trunc_ll(p.y - frame->y), w, h});
      flagged = down && !prev;
    } else {
      line = "o";
    }
    if (flagged || line != last) {
      emit(st, std::to_string(nowMs()) + " " + line + (flagged ? " d" : ""));
      last = line;
    }
    prev = down;
    sleepMs(8);
    if (++polls % 4 == 0) {
      frame = windowBounds(st, id);
      if (!frame) return 0;
    }
  }
}

int runInput(State& st, uint32_t id) {
  bool trusted = st.platform.accessibilityTrusted();
  bool listen = st.platform.listenEventAccess();
  std::array<bool, 128> keys{};
  auto skipped = [](uint16_t c) { return c >= 54 && c <= 63; };
  if (listen)
    for (uint16_t c = 0; c < 128; ++c)
      if (!skipped(c)) keys[c] = st.platform.keyDown(c);
  bool prev = leftDown(st);
  if (!listen) emit(st, "nokeys");
  emit(st, "ready");
  if (orphaned(st)) return 0;
  for (;;) {
    if (listen) {
      bool held = (st.platform.modifierFlags() & 0x140000) != 0;
      for (uint16_t c = 0; c < 128; ++c) {
        if (skipped(c)) continue;
        bool d = st.platform.keyDown(c);
        if (d && !keys[c])
          if (auto kind = keyKind(c, held)) emit(st, "k " + std::to_string(nowMs()) + " " + *kind);
        keys[c] = d;
      }
    }
    bool down = leftDown(st);
    if (down && !prev) {
      int64_t t = nowMs();
      Point p = pointer(st);
      Rect wf;
      if (id != 0)
        if (auto b = windowBounds(st, id)) wf = *b;
      std::string target = trusted ? clickTargetField(st, p) : "-";
      emit(st, "c " + std::to_string(t) + " " +
                   join_ll({trunc_ll(p.x), trunc_ll(p.y), trunc_ll(wf.x), trunc_ll(wf.y), trunc_ll(wf.w),
                            trunc_ll(wf.h)}) +
                   " " + target);
    }
    prev = down;
    sleepMs(8);
    if (orphaned(st)) return 0;
  }
}

}  // namespace kovtan::mac_helper
