// The event lines a job writes, as the tests expect them.
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::testing {

inline Json status_event(const std::string& phase, const std::string& message) {
  return Json{{"event", "status"}, {"phase", phase}, {"message", message}};
}

inline Json error_event(const std::string& code, const std::string& message) {
  return Json{{"event", "error"}, {"code", code}, {"message", message}};
}

// Every job's first event.
inline const Json kConnecting = status_event("connecting", "Connecting to Kovtan");

}  // namespace kovtan::testing
