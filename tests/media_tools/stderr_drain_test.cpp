// The standard-error drain on real children: every byte kept however the reads fall, the text and tail a
// failure message quotes, and a drain on its own descriptor reading on after the child object let go of its.
#include "media_tools/stderr_drain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/errors.h"
#include "common/fd.h"
#include "common/process.h"

namespace kovtan::tools {
namespace {

process::LaunchOptions stderr_only() {
  process::LaunchOptions opts;
  opts.out = process::Stdio::Null;
  return opts;
}

TEST(StderrDrain, KeepsEveryByteAndQuotesItsTail) {
  // Many reads' worth, with a character split wherever the reads fall, and a progress line's carriage return.
  auto child = std::make_shared<process::Child>(
      std::vector<std::string>{"sh", "-c", "printf '1/2\\r2/2\\n' >&2; i=0; while [ $i -lt 3000 ]; do printf 'x\\303\\251' >&2; "
                                           "i=$((i+1)); done; printf ' end' >&2"},
      stderr_only());
  StderrDrain drain(child);
  ASSERT_TRUE(drain.wait_for(30));
  EXPECT_EQ(child->wait(30), 0);
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "x\xC3\xA9";
  EXPECT_TRUE(drain.bytes() == "1/2\r2/2\n" + body + " end") << drain.bytes().size() << " bytes";
  EXPECT_TRUE(drain.text() == "1/2\n2/2\n" + body + " end");
  EXPECT_EQ(drain.tail(6), "x\xC3\xA9 end");
}

TEST(StderrDrain, OnItsOwnDescriptorReadsOnAfterTheChildClosesItsEnd) {
  process::LaunchOptions opts = stderr_only();
  opts.in = process::Stdio::Pipe;
  process::Child child({"sh", "-c", "printf one >&2; read line; printf two >&2"}, opts);
  StderrDrain drain(child);
  child.close_stderr();  // the drain's duplicate keeps the stream
  ASSERT_EQ(write_all(child.stdin_fd(), "go\n"), 0);
  child.close_stdin();
  EXPECT_EQ(child.wait(30), 0);
  ASSERT_TRUE(drain.wait_for(30));
  EXPECT_EQ(drain.bytes(), "onetwo");

  process::LaunchOptions no_pipe = stderr_only();
  no_pipe.err = process::Stdio::Null;
  process::Child quiet({"true"}, no_pipe);
  EXPECT_THROW(StderrDrain{quiet}, Error) << "no stream to duplicate";
  quiet.wait(30);
}

}  // namespace
}  // namespace kovtan::tools
