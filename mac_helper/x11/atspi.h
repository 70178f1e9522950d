// The Accessibility side of the X11 platform, read over AT-SPI. `open` answers null when no accessibility
// bus answers (the library would abort the process without one), which reads as Accessibility not allowed.
// Under a deadline (`setDeadline`) no library call starts after it, each waits on the bus at most until
// it, and a children list stops where it has got to. The library is asked from a thread of its own
// (call_thread.h), and the helper's thread stops waiting for it at the deadline (a library call may wait on
// the bus more than once) or when the process is asked to stop: a read it gave up on answers missing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mac_helper/x11/x11_platform.h"

namespace kovtan::mac_helper::x11 {

struct X11Platform::Accessibility {
  static std::unique_ptr<Accessibility> open(X11Platform& owner);
  virtual ~Accessibility() = default;
  virtual bool trusted() = 0;
  virtual Element application(int32_t pid) = 0;
  virtual AxValue attribute(const Element& e, const std::string& name) = 0;
  virtual bool setAttribute(const Element& e, const std::string& name, const AxValue& v) = 0;
  virtual bool performAction(const Element& e, const std::string& action) = 0;
  virtual Element elementAt(float x, float y) = 0;
  virtual void setDeadline(std::optional<double> deadline_s) = 0;
  // True while a call given up on (its time was up, or a stop) is still under way: its thread may still use
  // the display, so the display is left open for the process's end.
  virtual bool stuck() const = 0;
};

}  // namespace kovtan::mac_helper::x11
