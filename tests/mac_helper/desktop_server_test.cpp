#include <gtest/gtest.h>

#include "mac_helper/cli.h"
#include "rig.h"

namespace kovtan::mac_helper::testing {
namespace {

TEST(DesktopReaders, IntegerWindowAndBooleanReaders) {
  struct Case {
    const char* json;
    long long i;
    uint32_t w;
    bool b;
  };
  const Case cases[] = {
      {"null", 0, 0, false},
      {"7", 7, 7, true},
      {"-7", -7, 0, true},
      {"3.9", 3, 3, true},
      {"-3.9", -3, 0, true},
      {"0.5", 0, 0, true},
      {"true", 1, 1, true},
      {"false", 0, 0, false},
      {"\"65\"", 65, 65, false},
      {"\"+12\"", 12, 12, false},
      {"\"-12\"", -12, 0, false},
      {"\"12a\"", 0, 0, false},
      {"\"\"", 0, 0, false},
      {"\" 1\"", 0, 0, false},
      {"\"true\"", 0, 0, false},
      {"\"9223372036854775807\"", 9223372036854775807LL, 0, false},
      {"\"9223372036854775808\"", 0, 0, false},
      {"\"-9223372036854775808\"", (-9223372036854775807LL - 1), 0, false},
      {"\"4294967295\"", 4294967295LL, 4294967295u, false},
      {"\"4294967296\"", 4294967296LL, 0, false},
      {"4294967296", 4294967296LL, 0, true},
      {"18446744073709551615", 0, 0, true},
      {"1e30", 0, 0, true},
      {"[1]", 0, 0, false},
      {"{}", 0, 0, false},
  };
  for (const auto& c : cases) {
    Json v = json::parse_strict(c.json);
    EXPECT_EQ(intArg(v), c.i) << c.json;
    EXPECT_EQ(wid(v), c.w) << c.json;
    EXPECT_EQ(boolArg(v), c.b) << c.json;
  }
}

// Coordinates read as integers do, except past the 64-bit range, where they keep to the nearest end of it.
TEST(DesktopReaders, CoordinatesPastTheIntegerRangeKeepToItsEnds) {
  const long long kMax = 9223372036854775807LL, kMin = -kMax - 1;
  struct Case {
    const char* json;
    long long coord;
  };
  const Case cases[] = {
      {"7", 7},
      {"-3.9", -3},
      {"\"-12\"", -12},
      {"\"12a\"", 0},
      {"\"-\"", 0},
      {"null", 0},
      {"2147483648", 2147483648LL},
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"1e19", kMax},
      {"1e300", kMax},
      {"-1e19", kMin},
      {"-9223372036854775808", kMin},
      {"\"99999999999999999999\"", kMax},
      {"\"-99999999999999999999\"", kMin},
      {"\"+9223372036854775808\"", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(coordArg(json::parse_strict(c.json)), c.coord) << c.json;
}

TEST(DesktopServer, ProtocolErrorsGetOneLineEachAndServingGoesOn) {
  Rig r;
  struct Case {
    std::string line;
    std::string exact;  // exact reply, or "" when only an error reply is expected
  };
  const Case cases[] = {
      {"", ""},
      {"hello there", ""},
      {"{\"c\":\"windows\"} {\"c\":\"windows\"}", ""},
      {"\"text\"", ""},
      {"[1,2]", "{\"error\":\"Not a command.\"}"},
      {"{\"c\":\"windows\",\"x\":\"\xff\"}", "{\"error\":\"Not a command.\"}"},
      {"{\"c\":\"nope\"}", "{\"error\":\"Unknown command: nope\"}"},
      {"{\"c\":\"Windows\"}", "{\"error\":\"Unknown command: Windows\"}"},
      {"{\"c\":5}", "{\"error\":\"Unknown command: \"}"},
      {"{}", "{\"error\":\"Unknown command: \"}"},
      // A command word is kept whole, a NUL inside included.
      {"{\"c\":\"cursor\\u0000x\"}", "{\"error\":\"Unknown command: cursor\\u0000x\"}"},
      {"{\"c\":\"windows\"}", "{\"ok\":[]}"},
      {"{\"c\":\"frame\",\"h\":99}", "{\"error\":\"That window has closed.\"}"},
      {"{\"c\":\"key\",\"vk\":112,\"d\":true}", "{\"error\":\"That key cannot be pressed on a Mac.\"}"},
      {"{\"c\":\"key\",\"vk\":186,\"d\":true}", "{\"error\":\"That key cannot be pressed on a Mac.\"}"},
      {"{\"c\":\"where\",\"i\":1}", "{\"ok\":null}"},
      {"{\"c\":\"cursor\",\"extra\":[1,2]}", "{\"ok\":{\"x\":0,\"y\":0}}"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  std::size_t next = 0;
  runDesktop(r.st, -1, [&]() -> std::optional<std::string> {
    if (next == lines.size()) return std::nullopt;
    return lines[next++];
  });
  ASSERT_EQ(r.out.size(), lines.size() + 1);
  EXPECT_EQ(r.out[0], "{\"ready\":true}");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    if (!cases[i].exact.empty()) {
      EXPECT_EQ(r.out[i + 1], cases[i].exact);
    } else {
      Json reply = json::parse_strict(r.out[i + 1]);
      ASSERT_TRUE(reply.is_object());
      ASSERT_EQ(reply.size(), 1u);
      ASSERT_TRUE(reply.contains("error"));
      EXPECT_FALSE(reply["error"].get<std::string>().empty());
    }
  }
}

TEST(DesktopServer, ClosedInputStillAnswersReadyAndLetsGoOfHeldInput) {
  Rig r;
  runDesktop(r.st, 7, [] { return std::optional<std::string>(); });
  EXPECT_EQ(r.out, std::vector<std::string>{"{\"ready\":true}"});
  EXPECT_EQ(r.st.ownPid, 7);
  EXPECT_TRUE(r.p.posted.empty());

  Rig held;
  std::vector<std::string> lines = {R"({"c":"key","vk":16,"d":true})", R"({"c":"key","vk":17,"d":true})",
                                    R"({"c":"btn","d":true})", R"({"c":"key","vk":66,"d":true})",
                                    R"({"c":"key","vk":67,"d":true})", R"({"c":"key","vk":67,"d":false})"};
  std::size_t next = 0;
  runDesktop(held.st, -1, [&]() -> std::optional<std::string> {
    if (next == lines.size()) return std::nullopt;
    return lines[next++];
  });
  // The three presses and B's press, C pressed and released; then the button, B, and both modifiers let go.
  ASSERT_EQ(held.p.posted.size(), 10u);
  const auto& ended = held.p.posted;
  EXPECT_EQ(ended[6].type, kLeftMouseUp);
  EXPECT_FALSE(ended[7].flagsChanged || ended[7].down);
  EXPECT_EQ(ended[7].code, 11);  // B
  EXPECT_EQ(ended[7].flags, 0x60000u);
  EXPECT_TRUE(ended[8].flagsChanged && !ended[8].down);
  EXPECT_TRUE(ended[9].flagsChanged && !ended[9].down);
  EXPECT_EQ(ended[9].flags, 0u);
  EXPECT_FALSE(held.st.buttonHeld);
  EXPECT_EQ(held.st.heldFlags, 0u);
  EXPECT_TRUE(held.st.heldKeys.empty());
}

TEST(DesktopServer, LookReadsItsArgumentsLeniently) {
  Rig r;
  r.p.addWindow(42, 9, {0, 0, 400, 300}, "Doc");
  auto win = node("AXWindow", {0, 0, 400, 300});
  win->windowNumber = 42;
  auto app = node("AXApplication", {0, 0, 0, 0});
  adopt(app, {win});
  app->attrs["AXWindows"] = app->attrs["AXChildren"];
  std::vector<Node> buttons;
  for (int i = 0; i < 3; ++i) buttons.push_back(node("AXButton", {10, 10.0 + 30 * i, 80, 20}, {{"AXTitle", std::string("B") + char('0' + i)}}));
  adopt(win, buttons);
  r.p.apps[9] = app;
  // A decimal-string window number and no limit: everything (limit 150).
  Json all = r.send(R"({"c":"look","h":"42"})");
  EXPECT_EQ(all["ok"]["elements"].size(), 3u);
  EXPECT_EQ(all["ok"]["more"], false);
  // A null limit reads as 0: stops at the first candidate.
  Json none = r.send(R"({"c":"look","h":42,"n":null})");
  EXPECT_EQ(none["ok"]["elements"].size(), 0u);
  EXPECT_EQ(none["ok"]["more"], true);
  // A negative limit acts as 0.
  EXPECT_EQ(r.send(R"({"c":"look","h":42,"n":-5})")["ok"]["more"], true);
  // The string "true" reads as false: a release.
  r.send(R"({"c":"btn","d":"true"})");
  ASSERT_EQ(r.p.posted.size(), 1u);
  EXPECT_EQ(r.p.posted[0].type, kLeftMouseUp);
}

TEST(HelperCommandLine, WordsOperandsAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
    bool usage;
  };
  const Case cases[] = {
      {{"h", "version"}, 0, {"1"}, false},
      {{"h"}, 2, {}, true},
      {{"h", "Clicks"}, 2, {}, true},
      {{"h", "VERSION"}, 2, {}, true},
      {{"h", "window", "abc"}, 0, {}, false},
      {{"h", "permissions"}, 0, {"{\"accessibility\":false,\"input\":true,\"screen\":false}"}, false},
  };
  for (const auto& c : cases) {
    Rig r;
    r.p.trusted = false;
    r.p.screen = false;
    std::vector<std::string> err;
    int status = helperMain(r.st, c.args, [] { return std::optional<std::string>(); },
                            [&](const std::string& l) { err.push_back(l); });
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(err.size(), c.usage ? 1u : 0u);
    if (c.usage) {
      EXPECT_EQ(err[0], kUsage);
    }
  }
}

TEST(HelperCommandLine, OperandReaders) {
  EXPECT_EQ(parseWindowOperand("+17"), 17u);
  EXPECT_EQ(parseWindowOperand("abc"), 0u);
  EXPECT_EQ(parseWindowOperand("4294967296"), 0u);
  EXPECT_EQ(parseWindowOperand(""), 0u);
  EXPECT_EQ(parsePidOperand(""), -1);
  EXPECT_EQ(parsePidOperand("-5"), -5);
  EXPECT_EQ(parsePidOperand("+5"), 5);
  EXPECT_EQ(parsePidOperand("2147483648"), -1);
  EXPECT_EQ(parsePidOperand("x1"), -1);
  Rig r;
  helperMain(r.st, {"h", "desktop"}, [] { return std::optional<std::string>(); }, [](const std::string&) {});
  EXPECT_EQ(r.st.ownPid, -1);
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
