// The real helper's desktop mode meeting command lines far past what a command needs: a line longer than the
// 16 MiB limit gets one refusal and the next command is served; a line of exactly the limit and a command
// with half a million members are answered. Lines are read, and commands parsed, in time in proportion to
// their size, so each answer comes at once.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kovtan::mac_helper::testing
