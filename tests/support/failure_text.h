// The message of the failure a call throws, for tests that check the exact text a user would read.
#pragma once

#include <functional>
#include <string>

namespace kovtan::testing {

// What the E that `call` throws says, or "<no such failure>" when the call returns.
template <class E>
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "<no such failure>";
}

}  // namespace kovtan::testing
