// Fresh identifiers for timelines, tracks and clips: random version 4 UUIDs in their 36-character text form
// (8-4-4-4-12 lower-case hex digits), from the operating system's secure random source.
// Thread-safety: safe to call from any thread.
#pragma once

#include <string>

namespace kovtan::timeline {

// Throws kovtan::Error when the system cannot supply random bytes.
std::string _new_id();

}  // namespace kovtan::timeline
