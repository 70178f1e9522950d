// The job request line: whatever arrives on standard input goes through the engine's reader, which answers
// one JSON object or the bad_request event.
#include <fcntl.h>

#include "engine/events.h"
#include "fuzz_input.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;  // past the reader's own line limit, so that limit is reached
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static kovtan::fuzz::InputFile input;
  static const int devnull = [] {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    kovtan::engine::set_event_fd(fd);
    return fd;
  }();
  (void)devnull;
  input.write(kovtan::fuzz::as_text(data, size));
  auto request = kovtan::engine::read_request(input.fd());
  if (request && !request->is_object()) kovtan::fuzz::property_broken("a request that is not an object was accepted");
  return 0;
}
