// The desktop server's line reader on a real pipe: lines as they arrive in any pieces, carriage returns,
// the end of input, and lines past the limit dropped with one refusal each while the next lines are served.
#include "mac_helper/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kovtan::mac_helper {
namespace {

// Every outcome of reading `input` to its end: the lines, "<too long>" for each refusal.
std::vector<std::string> outcomes(const std::string& input, std::size_t max_bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> seen;
  LineReader reader(fds[0], max_bytes);
  for (;;) {
    try {
      std::optional<std::string> line = reader.next();
      if (!line) break;
      seen.push_back(*line);
    } catch (const LineTooLong& e) {
      EXPECT_STREQ(e.what(), "The command line is too long.");
      seen.push_back("<too long>");
    }
  }
  writer.join();
  ::close(fds[0]);
  return seen;
}

TEST(LineReader, LinesEndsAndTheLimit) {
  using Lines = std::vector<std::string>;
  const std::string wide(300'000, 'w');
  struct Case {
    const char* name;
    std::string input;
    std::size_t max;
    Lines expected;
  } cases[] = {
      {"plain lines", "a\nbc\n", 8, {"a", "bc"}},
      {"carriage returns go, the last line needs no line feed", "a\r\nb\r", 8, {"a", "b\r"}},
      {"no input", "", 8, {}},
      {"empty lines", "\n\n", 8, {"", ""}},
      {"exactly the limit", "12345678\nok\n", 8, {"12345678", "ok"}},
      {"one past the limit", "123456789\nok\n", 8, {"<too long>", "ok"}},
      {"past the limit at the end of input", "ok\n" + std::string(30, 'x'), 8, {"ok", "<too long>"}},
      {"two long lines in a row", std::string(20, 'x') + "\n" + std::string(20, 'y') + "\nok", 8,
       {"<too long>", "<too long>", "ok"}},
      {"a long line over many reads", wide + "\n" + wide + "x\nlast\n", wide.size(), {wide, "<too long>", "last"}},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomes(c.input, c.max), c.expected) << c.name;
}

// Many short lines arriving together and one huge line: every byte is looked at once, so this takes
// moments, where a reader that searched its whole buffer after each read would take minutes.
TEST(LineReader, ReadsInOnePass) {
  std::string input;
  for (int i = 0; i < 200'000; ++i) input += std::to_string(i) + "\n";
  input += std::string(std::size_t{20} << 20, 'z') + "\nend\n";
  const std::vector<std::string> seen = outcomes(input, kMaxCommandLineBytes);
  ASSERT_EQ(seen.size(), 200'002u);
  EXPECT_EQ(seen[199'999], "199999");
  EXPECT_EQ(seen[200'000], "<too long>");
  EXPECT_EQ(seen.back(), "end");
}

}  // namespace
}  // namespace kovtan::mac_helper
