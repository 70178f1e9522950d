// The real helper's desktop mode meeting command lines far past what a command needs: a line longer than the
// 16 MiB limit gets one refusal and the next command is served; a line of exactly the limit and a command
// with half a million members are answered. Lines are read, and commands parsed, in time in proportion to
// their size, whatever members an outsider chooses, so each answer comes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/colliding_keys.h"
#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {
namespace {

const std::string kCursor = R"({"c":"cursor"})";
const char* const kTooLong = "The command line is too long.";

TEST(HelperOnX11, CommandLinesPastTheLimitAreRefusedOnceAndServingGoesOn) {
  XSession x;
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");

  const std::string huge = R"({"c":"cursor","pad":")" + std::string(std::size_t{64} << 20, 'x') + "\"}";
  EXPECT_EQ(h.send(huge, 30), (Json{{"error", kTooLong}}));
  EXPECT_TRUE(h.send(kCursor)["ok"].is_object());

  std::string at_limit = kCursor;
  at_limit.resize(std::size_t{16} << 20, ' ');
  EXPECT_TRUE(h.send(at_limit, 30)["ok"].is_object()) << "a line of exactly 16 MiB is a command";
  EXPECT_EQ(h.send(at_limit + " ", 30), (Json{{"error", kTooLong}}));

  std::string wide = R"({"c":"cursor")";
  for (int i = 0; i < 500'000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  EXPECT_TRUE(h.send(wide, 30)["ok"].is_object());
  EXPECT_TRUE(h.send(kCursor)["ok"].is_object());
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
}

// A command whose members were made to share one value of the standard library's string hash, as anyone can
// make them, is answered as soon as one with as many ordinary members.
TEST(HelperOnX11, MembersMadeToShareOneStandardHashCostWhatOrdinaryMembersCost) {
  constexpr std::size_t kKeys = 80'000;
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    double seconds = 0;
  };
  Case cases[] = {{"shared hash", kovtan::testing::colliding_keys(kKeys)},
                  {"ordinary keys", kovtan::testing::ordinary_keys(kKeys)}};
  XSession x;
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = kovtan::testing::object_text(c.keys, R"("c":"cursor")");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.send(line, 60)["ok"].is_object());
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s, %zu members: answered in %.3f s\n", c.what, c.keys.size(), c.seconds);
  }
  // Twice the twin plus 2 s: a load on the machine moves both, while crowded slots take minutes.
  EXPECT_LT(cases[0].seconds, 2.0 * cases[1].seconds + 2.0);
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
