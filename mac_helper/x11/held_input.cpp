#include "mac_helper/x11/held_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <vector>

#include "mac_helper/x11/helper_presence.h"
#include "mac_helper/x11/root_words.h"

namespace kovtan::mac_helper::x11 {
namespace {

const char* const kRecordPrefix = "_KOVTAN_HELD_INPUT_";
// One word per key or button down: what it is, its number, and for a key whether its auto-repeat must be
// switched back on.
constexpr unsigned long kKeyWord = 0x10000, kRestoreRepeat = 0x20000, kButtonWord = 0x40000, kCodeMask = 0xffff;

bool repeats(Display* dpy, unsigned keycode) {
  XKeyboardState ks{};
  XGetKeyboardControl(dpy, &ks);
  return (ks.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
}

void setRepeat(Display* dpy, unsigned keycode, bool on) {
  XKeyboardControl kc{};
  kc.key = static_cast<int>(keycode);
  kc.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &kc);
}

}  // namespace

HeldInput::HeldInput(Display* dpy, unsigned number)
    : dpy_(dpy), recordAtom_(XInternAtom(dpy, (kRecordPrefix + std::to_string(number)).c_str(), False)) {}

// Requests reach the server in order: the record is there before the press it lists, and a release is
// carried out before the record that no longer lists it.
void HeldInput::record() {
  std::vector<unsigned long> words;
  for (auto [keycode, restore] : keys_) words.push_back(kKeyWord | keycode | (restore ? kRestoreRepeat : 0));
  for (unsigned button : buttons_) words.push_back(kButtonWord | button);
  writeRootWords(dpy_, recordAtom_, words);
}

void HeldInput::pressKey(unsigned keycode, bool holds) {
  if (!keys_.count(keycode)) {
    // Switched off before the press reaches the server, so not even the first repeat can come.
    bool restore = holds && repeats(dpy_, keycode);
    keys_[keycode] = restore;
    anyDown_ = true;
    record();
    if (restore) setRepeat(dpy_, keycode, false);
  }
  XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
}

void HeldInput::releaseKey(unsigned keycode) {
  XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
  auto it = keys_.find(keycode);
  if (it == keys_.end()) return;
  if (it->second) setRepeat(dpy_, keycode, true);
  keys_.erase(it);
  record();
  anyDown_ = !keys_.empty() || !buttons_.empty();
}

void HeldInput::pressButton(unsigned button) {
  if (buttons_.insert(button).second) {
    anyDown_ = true;
    record();
  }
  XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
}

void HeldInput::releaseButton(unsigned button) {
  XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  if (buttons_.erase(button)) record();
  anyDown_ = !keys_.empty() || !buttons_.empty();
}

void HeldInput::click(unsigned button, long long count) {
  const bool listed = buttons_.insert(button).second;
  if (listed) {
    anyDown_ = true;
    record();
  }
  for (long long i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  }
  if (!listed) return;
  buttons_.erase(button);
  record();
  anyDown_ = !keys_.empty() || !buttons_.empty();
}

void HeldInput::releaseAll() {
  if (keys_.empty() && buttons_.empty()) return;
  while (!buttons_.empty()) releaseButton(*buttons_.begin());
  while (!keys_.empty()) releaseKey(keys_.begin()->first);
  XSync(dpy_, False);
}

void HeldInput::releaseWhatEndedHelpersHeld(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  int count = 0;
  Atom* props = XListProperties(dpy, root, &count);
  if (!props) return;
  std::vector<char*> names(static_cast<std::size_t>(count), nullptr);
  if (count > 0 && !XGetAtomNames(dpy, props, count, names.data())) names.assign(names.size(), nullptr);
  const std::size_t prefix = std::strlen(kRecordPrefix);
  std::set<unsigned long> liveWords;
  std::vector<std::pair<Atom, std::vector<unsigned long>>> ended;
  for (int i = 0; i < count; ++i) {
    const char* name = names[static_cast<std::size_t>(i)];
    if (!name || std::strncmp(name, kRecordPrefix, prefix) != 0) continue;
    std::vector<unsigned long> words = readRootWords(dpy, props[i]).words;
    if (HelperPresence::numberAlive(dpy, name + prefix)) {
      for (unsigned long w : words) liveWords.insert(w & ~kRestoreRepeat);
    } else {
      ended.emplace_back(props[i], std::move(words));
    }
  }
  for (char* name : names)
    if (name) XFree(name);
  XFree(props);
  for (const auto& [property, words] : ended) {
    for (unsigned long w : words) {
      if (liveWords.count(w & ~kRestoreRepeat)) continue;
      const auto code = static_cast<unsigned>(w & kCodeMask);
      if ((w & kKeyWord) && code >= 8 && code <= 255) {
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        if (w & kRestoreRepeat) setRepeat(dpy, code, true);
      } else if ((w & kButtonWord) && code >= 1 && code <= 255) {
        XTestFakeButtonEvent(dpy, code, False, CurrentTime);
      }
    }
    XDeleteProperty(dpy, root, property);
  }
}

LocksOff::LocksOff(Display* dpy, unsigned locks) : dpy_(dpy) {
  XkbStateRec st{};
  if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return;
  wasLocked_ = st.locked_mods & locks;
  if (wasLocked_) XkbLockModifiers(dpy_, XkbUseCoreKbd, wasLocked_, 0);
}

LocksOff::~LocksOff() {
  // The key events before this request were made with the locks off; later ones see them as they were.
  if (wasLocked_) XkbLockModifiers(dpy_, XkbUseCoreKbd, wasLocked_, wasLocked_);
}

unsigned lockModifierMask(Display* dpy) { return LockMask | XkbKeysymToModifiers(dpy, XK_Num_Lock); }

}  // namespace kovtan::mac_helper::x11
