#include "tracking/track_config.h"

#include <algorithm>

namespace kovtan::trackpro {

bool is_mode(std::string_view mode) {
  return std::find(MODES.begin(), MODES.end(), mode) != MODES.end();
}

std::string mode_error_message() {
  std::string msg = "mode must be one of ";
  for (std::size_t i = 0; i < MODES.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += MODES[i];
  }
  return msg;
}

}  // namespace kovtan::trackpro
