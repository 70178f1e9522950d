// The Accessibility side of the X11 platform, read over AT-SPI. `open` answers null when no accessibility
// bus answers (the library would abort the process without one), which reads as Accessibility not allowed.
// Under a deadline (`setDeadline`) no library call starts after it, each waits on the bus at most until
// it, and a children list stops where it has got to.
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
};

}  // namespace kovtan::mac_helper::x11
