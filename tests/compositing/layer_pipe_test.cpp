#include "compositing/layer_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/fsutil.h"

namespace kovtan::compositing {
namespace {

class LayerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "layer_pipe_"); }
  void TearDown() override { fsutil::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(LayerPipeTest, NamesAFifoPerIndexAndRefusesAnExistingPath) {
  struct Case {
    long long index;
    const char* name;
  } cases[] = {{0, "layer_0.fifo"}, {3, "layer_3.fifo"}, {12, "layer_12.fifo"}};
  for (const auto& c : cases) {
    auto [path, writer] = _layer_pipe(dir_, c.index);
    EXPECT_EQ(path, dir_ + "/" + c.name);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  EXPECT_THROW(_layer_pipe(dir_, 12), std::system_error);
  EXPECT_THROW(_layer_pipe(dir_ + "/missing", 0), std::system_error);
}

std::vector<FrameBytes> frames_of(std::initializer_list<std::string> parts) {
  std::vector<FrameBytes> out;
  for (const auto& p : parts) out.push_back(std::make_shared<const std::string>(p));
  return out;
}

std::string read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(LayerPipeTest, WritesElementsBackToBackIncludingRepeatsAndEmptyLists) {
  auto [path, writer] = _layer_pipe(dir_, 0);
  auto frames = frames_of({"ab", "", "cde"});
  frames.push_back(frames[0]);  // the same buffer again is written again
  auto done = std::async(std::launch::async, [&, w = writer] { w->write(frames); });
  EXPECT_EQ(read_all(path), "abcdeab");
  done.get();
  auto [empty_path, empty_writer] = _layer_pipe(dir_, 1);
  auto empty_done = std::async(std::launch::async, [w = empty_writer] { w->write({}); });
  EXPECT_EQ(read_all(empty_path), "");
  empty_done.get();
}

TEST_F(LayerPipeTest, ReleaseEndsAWriterThatNeverMeetsAReader) {
  // Released before the write starts, while it waits in its open, and racing with its start.
  for (int round = 0; round < 3 + 20; ++round) {
    auto [path, writer] = _layer_pipe(dir_, round);
    auto frames = frames_of({std::string(200000, 'x')});
    if (round == 0) writer->release();
    auto done = std::async(std::launch::async, [w = writer, &frames] { w->write(frames); });
    if (round == 1) {
      while (!writer->waiting_for_reader()) std::this_thread::yield();
    }
    writer->release();
    EXPECT_THROW(done.get(), BrokenPipeError) << "round " << round;
  }
}

}  // namespace
}  // namespace kovtan::compositing
