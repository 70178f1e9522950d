#include "common/frame_feed.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace kovtan {
namespace {

constexpr std::size_t kFrame = 100000;  // more than a pipe holds, so every frame makes the writer wait

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

std::string read_all(int fd) {
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

TEST(FrameFeed, WritesEveryFrameInOrderWhileTheCallerFillsTheNext) {
  Pipe p;
  std::string got;
  std::jthread reader([&] { got = read_all(p.read); });
  {
    // The write end closes however this block is left, so the reader always meets the end of its input and
    // the join (the jthread's own, after a failed assertion) returns.
    struct CloseWriteEnd {
      Pipe& p;
      ~CloseWriteEnd() {
        ::close(p.write);
        p.write = -1;
      }
    } close_write_end{p};
    FrameFeed feed(p.write, kFrame);
    for (int f = 0; f < 12; ++f) {
      unsigned char* buf = feed.take();
      std::memset(buf, 'a' + f, kFrame);
      ASSERT_TRUE(feed.hand_over());
    }
    EXPECT_TRUE(feed.finish());
  }
  reader.join();
  ASSERT_EQ(got.size(), 12 * kFrame);
  for (int f = 0; f < 12; ++f) EXPECT_EQ(got.substr(f * kFrame, kFrame), std::string(kFrame, 'a' + f)) << f;
}

TEST(FrameFeed, AReaderThatGoesAwayEndsTheWritingQuietly) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  ::close(p.read);
  p.read = -1;
  FrameFeed feed(p.write, kFrame);
  bool gone = false;
  for (int f = 0; f < 20 && !gone; ++f) {
    feed.take();
    gone = !feed.hand_over();
  }
  EXPECT_FALSE(feed.finish());
}

TEST(FrameFeed, OtherWriteErrorsReachTheCaller) {
  Pipe p;
  FrameFeed feed(p.read, kFrame);  // the read end: every write fails with EBADF
  feed.take();
  feed.hand_over();
  EXPECT_THROW(
      {
        for (int f = 0; f < 5; ++f) {
          feed.take();
          feed.hand_over();
        }
        feed.finish();
      },
      std::system_error);
}

}  // namespace
}  // namespace kovtan
