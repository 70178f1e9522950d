#include "mac_helper/x11/atspi.h"

namespace kovtan::mac_helper::x11 {

std::unique_ptr<X11Platform::Accessibility> X11Platform::Accessibility::open(X11Platform&) { return nullptr; }

}  // namespace kovtan::mac_helper::x11
