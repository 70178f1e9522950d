// The completion post every driver makes: which answers end the tries, which are tried again, and the
// waits between tries.
#include "engine/job_outcome.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/recording_clock.h"

namespace kovtan::engine_main {
namespace {

// One attempt's answer: an HTTP status (0: the post went through), or -1 for a failure without a status.
using Answers = std::vector<int>;

TEST(PostWithRetries, RefusalsEndAtOnceAndEverythingElseIsTriedFourTimes) {
  const struct {
    const char* name;
    Answers answers;
    bool posted;
    int refused_status;
    std::vector<double> waits;
  } cases[] = {
      {"accepted at once", {0}, true, 0, {}},
      {"unavailable twice, then accepted", {503, 503, 0}, true, 0, {2, 4}},
      {"no connection, then accepted", {-1, 0}, true, 0, {2}},
      {"an ended ticket is a refusal", {401}, false, 401, {}},
      {"so is any status below 500", {404}, false, 404, {}},
      {"408 and 429 are 'not now' and tried again", {408, 429, 410}, false, 410, {2, 4}},
      {"four failures: no wait after the last", {500, 502, -1, 503}, false, 0, {2, 4, 6}},
      {"a refusal on the last try is still a refusal", {503, 503, 503, 403}, false, 403, {2, 4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<kovtan::testing::RecordingClock>();
    set_clock(clock);
    std::size_t calls = 0;
    const PostOutcome outcome = post_with_retries([&] {
      const int answer = c.answers.at(calls++);
      if (answer == -1) throw Error("cannot reach the service");
      if (answer != 0) throw HttpStatusError(answer);
    });
    set_clock(nullptr);
    EXPECT_EQ(outcome.posted, c.posted);
    EXPECT_EQ(outcome.refused_status, c.refused_status);
    EXPECT_EQ(clock->sleeps(), c.waits);
    EXPECT_EQ(calls, c.answers.size()) << "every answer was asked for, and no more";
  }
}

}  // namespace
}  // namespace kovtan::engine_main
