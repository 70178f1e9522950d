// The owning descriptor: closed exactly once whoever ends up holding it, given up by release(), replaced by
// reset(); pipes made as a pair of them; whole writes through short writes and to a reader that has gone.
#include "common/fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "common/process.h"

namespace kovtan {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhoeverHoldsItLast) {
  UniqueFd first(open_null());
  const int n = first.get();
  ASSERT_GE(n, 0);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first) << "a moved-from handle holds nothing";
  EXPECT_EQ(second.get(), n);
  {
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), n);
    EXPECT_TRUE(is_open(n));
  }
  EXPECT_FALSE(is_open(n)) << "the last holder closes it";

  // The number is free again and the next open takes it: the handles left behind must not close that one.
  UniqueFd reused(open_null());
  ASSERT_EQ(reused.get(), n);
  first.reset();
  second.reset();
  first = std::move(second);
  EXPECT_TRUE(is_open(n));
}

TEST(UniqueFd, ResetAndAssignmentCloseWhatWasHeld) {
  UniqueFd held(open_null());
  const int old = held.get();
  const int next = open_null();
  EXPECT_EQ(held.reset(next), 0);
  EXPECT_FALSE(is_open(old));
  EXPECT_EQ(held.get(), next);
  EXPECT_EQ(held.reset(next), 0) << "taking the descriptor it holds keeps it";
  EXPECT_TRUE(is_open(next));

  UniqueFd other(open_null());
  const int other_fd = other.get();
  held = std::move(other);
  EXPECT_FALSE(is_open(next)) << "assigning over a handle closes what it held";
  EXPECT_EQ(held.get(), other_fd);
  held = std::move(held);
  EXPECT_TRUE(is_open(other_fd)) << "assigning a handle to itself keeps its descriptor";
  EXPECT_EQ(held.reset(), 0);
  EXPECT_FALSE(held);
  EXPECT_FALSE(is_open(other_fd));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOver) {
  int fd = -1;
  {
    UniqueFd held(open_null());
    fd = held.release();
    EXPECT_FALSE(held);
  }
  EXPECT_TRUE(is_open(fd)) << "a released descriptor outlives the handle";
  EXPECT_EQ(::close(fd), 0);
}

TEST(Pipe, PairCarriesBytesAndEndsWhenTheWriteEndGoes) {
  Pipe p = make_pipe();
  ASSERT_TRUE(p.read && p.write);
  EXPECT_TRUE(::fcntl(p.read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p.write.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(p.read.get(), F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(write_all(p.write.get(), "line\n"), 0);
  p.write.reset();
  char buf[16];
  EXPECT_EQ(::read(p.read.get(), buf, sizeof buf), 5);
  EXPECT_EQ(::read(p.read.get(), buf, sizeof buf), 0) << "end of stream once the only write end is closed";

  Pipe nonblocking = make_pipe(O_CLOEXEC | O_NONBLOCK);
  EXPECT_TRUE(::fcntl(nonblocking.read.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(::read(nonblocking.read.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(WriteAll, WritesPastAFullPipeAndReportsAReaderThatHasGone) {
  process::ignore_sigpipe();  // as in every program here: a reader that goes is an error, not a signal
  Pipe p = make_pipe();
  std::string sent(1 << 20, '\0');  // many times what a pipe holds: the writes come back short
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p.read.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  const int err = write_all(p.write.get(), sent);
  p.write.reset();
  reader.join();
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes arrived";

  Pipe gone = make_pipe();
  gone.read.reset();
  EXPECT_EQ(write_all(gone.write.get(), "x"), EPIPE);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write is no write";
}

}  // namespace
}  // namespace kovtan
