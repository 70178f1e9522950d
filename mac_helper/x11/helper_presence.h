// Who a helper is to the other helpers on its X server. Each one owns a selection of its own,
// `_KOVTAN_HELPER_<n>`, through an unmapped window of its own; the server gives a selection up when its
// owner's connection closes, however the client ended (SIGKILL included), so "the selection has an owner"
// holds exactly while that helper lives. (Window and resource ids would not do: the server hands a dead
// client's ids to the next client.) The shared records on the root window (keycode_pool.h, held_input.h)
// name their holder by this selection. A new helper takes the lowest n whose selection has no owner and that
// no record still names, so it never inherits what a dead helper left as if it were its own.
// Thread-safety: none; one per display connection, used from the helper's thread.
#pragma once

#include <functional>
#include <map>
#include <string>

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

inline constexpr const char* kPresencePrefix = "_KOVTAN_HELPER_";

class HelperPresence {
 public:
  // The caller holds the server grabbed, so that no other helper takes the same number meanwhile.
  // `named(id)`: whether a record still names that holder.
  HelperPresence(Display* dpy, const std::function<bool(unsigned long id)>& named);
  // Gives the selection up.
  ~HelperPresence();
  HelperPresence(const HelperPresence&) = delete;
  HelperPresence& operator=(const HelperPresence&) = delete;

  // The selection's atom: the helper's id in the records.
  unsigned long id() const { return id_; }
  unsigned number() const { return number_; }
  // An unmapped window of the helper's own (the selection's owner).
  unsigned long window() const { return window_; }
  // Whether the helper `id` names lives: it is a helper's selection and it has an owner.
  bool alive(unsigned long id);
  // The same for a helper known by its number.
  static bool numberAlive(Display* dpy, const std::string& number);

 private:
  Display* dpy_;
  unsigned long id_ = 0, window_ = 0;
  unsigned number_ = 0;
  std::map<unsigned long, bool> isPresence_;  // atoms looked at: named like a helper's selection
};

// Whether another client holds the keyboard grabbed (actively, or frozen) now. Asks for a grab on
// `unmappedWindow`, which the server refuses as AlreadyGrabbed before it looks at the window, and otherwise
// as not viewable: nothing is grabbed and no window sees a focus change.
bool keyboardGrabbedElsewhere(Display* dpy, unsigned long unmappedWindow);

}  // namespace kovtan::mac_helper::x11
