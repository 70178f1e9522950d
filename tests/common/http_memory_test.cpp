// GET into memory against the loopback stand-in: the body and status as answered, the request's own
// headers, the per-wait time-out, the body limit, and requests refused before anything is sent.
#include "common/http_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "support/service_standin.h"

namespace kovtan::http {
namespace {

using kovtan::testing::Reply;
using kovtan::testing::ServiceStandin;

TEST(HttpMemory, ReadsTheWholeBodyWithTheCallersHeadersAndTheRawTarget) {
  ServiceStandin standin;
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  standin.script("/files/a b[1].bin", {Reply(200, bytes, "application/octet-stream")});
  MemoryGetOptions options;
  options.headers = {{"User-Agent", "Mozilla/5.0"}, {"X-Extra", "1"}};
  Response r = get_to_memory(standin.base_url() + "/files/a%20b%5B1%5D.bin", options);
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.body, bytes);
  auto seen = standin.requests_to("/files/a b[1].bin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/files/a%20b%5B1%5D.bin");
  EXPECT_EQ(seen[0].header("User-Agent"), "Mozilla/5.0") << "the caller's agent replaces the engine's";
  EXPECT_EQ(seen[0].header("X-Extra"), "1");
}

TEST(HttpMemory, AnErrorStatusComesBackWithItsBody) {
  ServiceStandin standin;
  standin.script("/missing", {Reply(404, "<html>gone</html>", "text/html")});
  Response r = get_to_memory(standin.base_url() + "/missing", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.body, "<html>gone</html>");
}

TEST(HttpMemory, FailuresGiveNoStatusAndAReason) {
  ServiceStandin standin;
  standin.script("/slow", {Reply(200, "late").delayed(30)});
  standin.script("/big", {Reply(200, std::string(4096, 'x'), "application/octet-stream")});
  standin.script("/trickle", {Reply(200, std::string(4096, 'x'), "application/octet-stream").trickled(4)});
  struct Case {
    const char* name;
    std::string url;
    MemoryGetOptions options;
    std::string error_part;
    size_t requests_to_path;
  };
  MemoryGetOptions one_second;
  one_second.step_timeout_s = 1;
  MemoryGetOptions small;
  small.max_body_bytes = 1000;
  MemoryGetOptions bad_header;
  bad_header.headers = {{"User-Agent", "a\r\nX-Injected: 1"}};
  MemoryGetOptions bad_timeout;
  bad_timeout.step_timeout_s = 0;
  // A byte every quarter second never lets the wait for data run out; the whole-exchange deadline does.
  MemoryGetOptions deadline = one_second;
  deadline.deadline_s = 1;
  MemoryGetOptions floor = one_second;
  floor.min_rate_bytes_per_s = 1024;
  MemoryGetOptions cancelled_at_once;
  cancelled_at_once.cancelled = [] { return true; };
  // The third request to /trickle is cancelled once the peer has it.
  MemoryGetOptions cancelled_later = cancelled_at_once;
  cancelled_later.cancelled = [&standin] { return standin.requests_to("/trickle").size() >= 3; };
  const Case cases[] = {
      {"a trickle past the deadline", standin.base_url() + "/trickle", deadline, "timed out", 1},
      {"a trickle below the slowest rate", standin.base_url() + "/trickle", floor, "too slow", 1},
      {"cancelled before it starts", standin.base_url() + "/trickle", cancelled_at_once, "cancelled", 0},
      {"cancelled while it runs", standin.base_url() + "/trickle", cancelled_later, "cancelled", 1},
      {"no byte within the time-out", standin.base_url() + "/slow", one_second, "no data for 1 s", 1},
      {"body past the limit", standin.base_url() + "/big", small, "larger than 1000 bytes", 1},
      {"header with a line break", standin.base_url() + "/big?k=secret", bad_header, "header is malformed", 0},
      {"time-out not positive", standin.base_url() + "/big", bad_timeout, "positive number", 0},
      {"scheme other than http", "file:///etc/hostname", {}, "GET file:///etc/hostname", 0},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get_to_memory(c.url, c.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("secret"), std::string::npos) << "no query in error texts";
    size_t now = standin.requests().size();
    EXPECT_EQ(now - before, c.requests_to_path);
    before = now;
  }
}

}  // namespace
}  // namespace kovtan::http
