#include "engine/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>

#include "common/process.h"
#include "support/event_capture.h"

namespace kovtan::engine {
namespace {

using ::kovtan::testing::EventPipe;

// Feeds `input` as standard input through a pipe and reads the request from it. The writer has a thread of
// its own, so an input larger than the pipe's buffer arrives in pieces as it does from the application.
std::optional<Json> read_from(const std::string& input) {
  process::ignore_sigpipe();  // as in the engine: the writer may outlive the reader's interest
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;  // the reader stopped early: the rest was never meant to be read
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto request = read_request(fds[0]);
  ::close(fds[0]);
  writer.join();
  return request;
}

const std::string kBadRequest =
    "{\"event\": \"error\", \"code\": \"bad_request\", \"message\": \"expected one JSON line on stdin\"}\n";

TEST(ReadRequest, RejectsEveryLineThatIsNotOneJsonObject) {
  const char* cases[] = {
      "",                            // no input at all
      "\n",                          // empty first line
      "   \t\r\n",                   // blank
      "{",                           // not JSON
      "{\"a\": 1} {\"b\": 2}\n",     // two objects on one line
      "null\n", "[1]\n", "3\n", "\"text\"\n", "true\n",  // JSON, but not a request object
      "{\"a\": \"\xff\xfe\"}\n",     // invalid UTF-8
      "\n{\"a\": 1}\n",              // the request must be the first line
      "\xef\xbb\xbf{\"a\": 1}\n",      // a byte-order mark is not white space
  };
  for (const char* input : cases) {
    EventPipe capture;
    EXPECT_FALSE(read_from(input).has_value()) << input;
    EXPECT_EQ(capture.take(), kBadRequest) << input;
  }
}

const std::string kLongRequest =
    "{\"long\": \"" + std::string(300000, 'x') + "\"}\r\n" + std::string(200000, '{') + "\n";

TEST(ReadRequest, AcceptsOneObjectAndReadsOnlyTheFirstLine) {
  struct Case {
    const char* input;
    const char* key;
  } cases[] = {
      {"{\"output_path\": \"/tmp/x.mp4\"}", "output_path"},          // no line feed at the end
      {"{\"output_path\": \"/tmp/x.mp4\"}\r\n", "output_path"},      // CRLF
      {"  {\"k\": 1}  \n{\"other\": 2}\nnot json\n", "k"},          // later lines are never parsed
      // A line far longer than one read, its line feed deep in a later piece, then more input.
      {kLongRequest.c_str(), "long"},
  };
  for (const auto& c : cases) {
    EventPipe capture;
    auto request = read_from(c.input);
    ASSERT_TRUE(request.has_value()) << c.input;
    EXPECT_TRUE(request->contains(c.key));
    EXPECT_EQ(capture.take(), "");
  }
}

TEST(Emit, WritesEventFirstThenFieldsInOrderAsAsciiOnOneLine) {
  EventPipe capture;
  emit("status", {{"phase", "connecting"}, {"message", "Connecting to Kovtan"}});
  emit("error", {{"code", "offline"},
                 {"message", "Couldn't reach Kovtan to save the cutout \xe2\x80\x94 check your connection"}});
  emit("done", {{"output_path", "/a/b.mp4"}, {"sha256", "ab"}, {"bytes", 12}});
  emit("progress", {{"pct", 100.0}});
  EXPECT_EQ(capture.take(),
            "{\"event\": \"status\", \"phase\": \"connecting\", \"message\": \"Connecting to Kovtan\"}\n"
            "{\"event\": \"error\", \"code\": \"offline\", \"message\": \"Couldn't reach Kovtan to save the cutout "
            "\\u2014 check your connection\"}\n"
            "{\"event\": \"done\", \"output_path\": \"/a/b.mp4\", \"sha256\": \"ab\", \"bytes\": 12}\n"
            "{\"event\": \"progress\", \"pct\": 100.0}\n");
}

TEST(Emit, FieldsThatCannotBeWrittenFailBeforeAnythingIsWritten) {
  const Json cases[] = {
      Json{{"pct", std::numeric_limits<double>::quiet_NaN()}},  // no JSON text for NaN
      Json{{"message", "\xff"}},                                // not UTF-8
      Json{{"event", "done"}},                                  // would rename the event
      Json::array({"code", "offline", "message"}),              // unnamed values
      Json("offline"),
  };
  for (const auto& fields : cases) {
    EventPipe capture;
    EXPECT_ANY_THROW(emit("error", fields)) << fields.dump();
    EXPECT_EQ(capture.take(), "") << fields.dump();
  }
}

}  // namespace
}  // namespace kovtan::engine
