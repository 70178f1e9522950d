// The helpers' shared records are root-window properties of 32-bit CARDINAL words. Reading one tells apart a
// property that is absent from one in another form (which a reader should drop); writing none deletes it.
// Thread-safety: as the display connection's.
#pragma once

#include <vector>

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

struct RootWords {
  bool present = false;              // the property exists, in whatever form
  std::vector<unsigned long> words;  // its words when it is CARDINAL of 32 bits, else none
};

RootWords readRootWords(Display* dpy, unsigned long property);
// Replaces the property with `words`; no words deletes it.
void writeRootWords(Display* dpy, unsigned long property, const std::vector<unsigned long>& words);

}  // namespace kovtan::mac_helper::x11
