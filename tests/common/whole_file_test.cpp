// The one whole-file reader: what it takes, what it refuses and how it names the file, the cap, links,
// and a read ended between pieces.
#include "common/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/fsutil.h"

namespace kovtan::fsutil {
namespace {
namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
  }
  const ScopedDir dir_{::testing::TempDir(), "whole-file-"};
};

TEST_F(WholeFile, RegularFilesAreReadWholeWithinTheirCap) {
  std::string big(1 << 20, 'b');  // two pieces
  big.append("end");
  write("big", big);
  write("empty", "");
  write("binary", std::string("a\0b\xff", 4));
  fs::create_symlink(dir_.file("big"), dir_.file("link"));
  EXPECT_EQ(read_whole_file(dir_.file("big")), big);
  EXPECT_EQ(read_whole_file(dir_.file("link")), big);
  EXPECT_EQ(read_whole_file(dir_.file("empty"), {.max_bytes = 0}), "");
  EXPECT_EQ(read_whole_file(dir_.file("binary"), {.max_bytes = 4}), std::string("a\0b\xff", 4));
  int asked = 0;
  EXPECT_EQ(read_whole_file(dir_.file("big"), {.cancelled = [&] { return ++asked > 2; }}), big);
  EXPECT_EQ(asked, 2) << "asked once before each 1 MiB piece";
}

TEST_F(WholeFile, AnythingElseIsRefusedWithItsReasonAndTheFileNamed) {
  using Reason = WholeFileError::Reason;
  write("five", "12345");
  write("piece", std::string(2 << 20, 'p'));
  fs::create_symlink(dir_.file("five"), dir_.file("link"));
  fs::create_symlink("/dev/zero", dir_.file("zero"));
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  fs::create_directory(dir_.file("folder"));
  const struct {
    std::string name;
    WholeFileOptions options;
    Reason reason;
    std::string says;
  } cases[] = {
      {"absent", {}, Reason::missing, " is missing"},
      {"zero", {}, Reason::not_regular, " is not a regular file (a device, a pipe or a socket)"},
      {"fifo", {}, Reason::not_regular, " is not a regular file (a device, a pipe or a socket)"},
      {"folder", {}, Reason::folder, " is a folder"},
      {"five", {.max_bytes = 4}, Reason::too_large, " holds 5 bytes, more than the 4 it may have"},
      {"link", {.follow_links = false}, Reason::not_regular, " is a link, not a file"},
      {"piece", {.cancelled = [] { return true; }}, Reason::cancelled, " was cancelled"},
      {"five", {.max_bytes = 4, .name = "the font file F"}, Reason::too_large,
       " holds 5 bytes, more than the 4 it may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.options.name.empty() ? "" : " named"));
    const std::string path = dir_.file(c.name);
    const std::string named = c.options.name.empty() ? path : c.options.name;
    try {
      read_whole_file(path, c.options);
      ADD_FAILURE() << "read";
    } catch (const WholeFileError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), c.reason == Reason::cancelled ? "reading " + named + c.says : named + c.says);
    }
  }
}

}  // namespace
}  // namespace kovtan::fsutil
