#include "engine/job_outcome.h"

#include <cstdio>

#include "common/clock.h"
#include "engine/job_support.h"

namespace kovtan::engine_main {

int JobOutcome::aborted_exit(const char* cancelled) const {
  const std::string reason = session_.abort_reason().value_or("");
  em_.emit_error("aborted", reason.empty() ? (cancelled ? cancelled : words_.cancelled) : reason);
  return em_.EXIT_ABORTED;
}

int JobOutcome::fail(const std::string& code, const std::string& message) const {
  session_.fail(message);
  em_.emit_error(code, message);
  return em_.EXIT_ERROR;
}

int JobOutcome::fail_unless_aborted(const std::string& code, const std::string& message,
                                    const char* cancelled) const {
  return aborted() ? aborted_exit(cancelled) : fail(code, message);
}

int JobOutcome::escaped(const std::string& type, const std::string& message,
                        const std::vector<std::string>& local_paths) const {
  if (aborted()) return aborted_exit();
  std::fprintf(stderr, "kovtan-engine: %s failed: %s: %s\n", words_.job, type.c_str(), message.c_str());
  std::fflush(stderr);
  return fail(words_.failure_code, without_local_paths(message, local_paths));
}

PostOutcome post_with_retries(const std::function<void()>& post) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      post();
      return PostOutcome{true, 0};
    } catch (const HttpStatusError& e) {
      const bool not_now = e.code() >= 500 || e.code() == 408 || e.code() == 429;
      if (!not_now) return PostOutcome{false, static_cast<int>(e.code())};
    } catch (const std::exception&) {
    }
    if (attempt < kAttempts - 1) clock().sleep_s(2.0 * (attempt + 1));
  }
  return PostOutcome{};
}

}  // namespace kovtan::engine_main
