#include "engine/checks.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "engine/engine_main.h"
#include "support/restricted_mask.h"

namespace kovtan::engine_main {
namespace {

constexpr long long kGB = GB;

TEST(EstimateOutputBytes, WorkedNumbers) {
  struct Case {
    double duration_s;
    long long width, height;
    double fps;
    long long bytes;
  };
  const Case cases[] = {
      {60, 1920, 1080, 30, 90000000},
      {60, 1280, 720, 24, 32000000},
      {10, 640, 360, 30, 3750000},   // pixel factor raised to 0.25
      {10, 640, 360, 10, 1875000},   // both factors at their floors
      {10, 3840, 2160, 60, 120000000},
      {10, 1920, 1080, 0, 7500000},  // no frame rate: the rate floor
      {0.5, 1920, 1080, 30, 750000},
      {1e9, 640, 360, 30, 375000000000000},
      // Past the range of the result, or of the pixel count: held at the ends, never wrapped.
      {1e15, 640, 360, 30, LLONG_MAX},
      {-1e15, 640, 360, 30, LLONG_MIN},
      {10, 4'000'000'000, 4'000'000'000, 30, LLONG_MAX},
      {10, 4'000'000'000, -4'000'000'000, 30, 3750000},  // a negative pixel count: the pixel floor
      {std::numeric_limits<double>::infinity(), 640, 360, 30, LLONG_MAX},
      {std::numeric_limits<double>::quiet_NaN(), 640, 360, 30, LLONG_MAX},
      {10, 640, 360, std::numeric_limits<double>::quiet_NaN(), 1875000},  // no rate: the rate floor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate_output_bytes(c.duration_s, c.width, c.height, c.fps), c.bytes)
        << c.duration_s << " s " << c.width << "x" << c.height << " @" << c.fps;
  }
}

TEST(ParallelClipEncodes, WorkedNumbers) {
  struct Case {
    long long cpus;
    long long ram_bytes;
    int encodes;
  };
  const Case cases[] = {
      {8, 16 * kGB, 4},
      {16, 64 * kGB, 8},
      {12, 8 * kGB, 5},
      {4, 2 * kGB, 1},
      {1, 64 * kGB, 1},
      {1, 1, 1},
      {64, 3 * kGB / 2, 1},      // exactly one 1.5 GB share
      {64, 3 * kGB / 2 - 1, 1},  // less than one share still runs one
      {64, 15 * kGB, 8},         // never more than 8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallel_clip_encodes(c.cpus, c.ram_bytes), c.encodes) << c.cpus << " CPUs, " << c.ram_bytes;
  }
  // Zero counts as not given: this machine is measured.
  EXPECT_EQ(parallel_clip_encodes(0, 0), parallel_clip_encodes());
  EXPECT_GE(parallel_clip_encodes(), 1);
  EXPECT_GT(_total_ram_bytes(), 0);
}

TEST(ParallelClipEncodes, CountsOnlyTheProcessorsThisProcessMayRunOn) {
  // Two processors, as under `taskset -c 6,7`, run one encode at a time however many the machine has.
  testing::RestrictedMask mask(2);
  if (!mask.applied()) GTEST_SKIP() << "this machine lends the test fewer than two processors";
  EXPECT_EQ(parallel_clip_encodes(std::nullopt, 64 * kGB), 1);
  EXPECT_EQ(parallel_clip_encodes(), 1);
}

TEST(Sha256File, EmptyAndMultiChunkFiles) {
  std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "kovtan-sha-");
  std::string empty = dir + "/empty";
  std::ofstream(empty).close();
  EXPECT_EQ(_sha256_file(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::string big(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  std::string path = dir + "/big";
  std::ofstream(path, std::ios::binary) << big;
  EXPECT_EQ(_sha256_file(path), digest::sha256_hex(big));

  EXPECT_THROW(_sha256_file(dir + "/missing"), Error);
  fsutil::remove_tree(dir);
}

// Volumes made up for the test: which paths exist (and on which device), and how much each device has free.
// Records every free-space query.
struct FakeVolumes {
  std::map<std::string, dev_t> existing;
  std::map<dev_t, uint64_t> available;
  std::vector<std::string> queried;

  VolumeQueries queries() {
    return VolumeQueries{
        [this](const std::string& path) -> std::optional<dev_t> {
          auto it = existing.find(path);
          if (it == existing.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& path) -> uint64_t {
          queried.push_back(path);
          return available.at(existing.at(path));
        },
    };
  }
};

std::string short_message(const std::string& need, const std::string& free) {
  return "Not enough free space on your disk: this export needs about " + need + " GB and " + free +
         " GB is free. Free up some space and try again.";
}

TEST(CheckDiskSpace, MessagesForOneAndTwoVolumes) {
  struct Case {
    const char* name;
    std::vector<DiskNeed> needs;
    uint64_t work_free, out_free;  // free bytes of the two volumes
    std::optional<std::string> message;
    std::vector<std::string> queried;
  };
  const Case cases[] = {
      {"nothing needed", {}, 0, 0, std::nullopt, {}},
      {"needs on one volume are summed",
       {{"/work/a", 3 * kGB}, {"/work/b", 4 * kGB}}, 6 * kGB, 100 * kGB, short_message("7.0", "6.0"), {"/work"}},
      {"exactly enough", {{"/work/a", 3 * kGB}, {"/work/b", 4 * kGB}}, 7 * kGB, 0, std::nullopt, {"/work"}},
      {"one decimal, correctly rounded",
       {{"/work/out.mp4", 13249974108LL}}, 3446711255ULL, 0, short_message("12.3", "3.2"), {"/work"}},
      {"the first short volume in need order is the one reported",
       {{"/out/final.mp4", 2 * kGB}, {"/work/tmp", 9 * kGB}}, 1 * kGB, 1 * kGB, short_message("2.0", "1.0"),
       {"/out"}},
      {"a volume with room is passed over",
       {{"/out/final.mp4", 1 * kGB}, {"/work/tmp", 9 * kGB}}, 1 * kGB, 1 * kGB, short_message("9.0", "1.0"),
       {"/out", "/work"}},
      {"a need of nothing is still queried and never short",
       {{"/out/final.mp4", 0}, {"/work/tmp", 1}}, 1, 0, std::nullopt, {"/out", "/work"}},
      {"needs whose sum would wrap around count as the most there can be",
       {{"/work/a", 1LL << 62}, {"/work/b", 1LL << 62}}, 100 * kGB, 0, short_message("8589934592.0", "100.0"),
       {"/work"}},
      {"paths under a folder that does not exist yet share its volume",
       {{"/work/new/dir/a.mp4", 2 * kGB}, {"/work/new/dir/b.mp4", 2 * kGB}, {"/work", 1}}, 4 * kGB, 0,
       short_message("4.0", "4.0"), {"/work"}},
  };
  for (const Case& c : cases) {
    FakeVolumes fs;
    fs.existing = {{"/", 1}, {"/work", 2}, {"/out", 3}};
    fs.available = {{1, 0}, {2, c.work_free}, {3, c.out_free}};
    EXPECT_EQ(check_disk_space(c.needs, fs.queries()), c.message) << c.name;
    EXPECT_EQ(fs.queried, c.queried) << c.name;
  }
}

TEST(CheckDiskSpace, ProbePathIsTheNearestExistingAncestor) {
  FakeVolumes fs;
  fs.existing = {{"/", 1}, {"/work", 2}, {"rel", 3}};
  const std::pair<const char*, const char*> cases[] = {
      {"/work/a/b/c.mp4", "/work"}, {"/work//a//", "/work"}, {"/work", "/work"}, {"/other/x", "/"},
      {"/", "/"},                   {"rel/x/y", "rel"},      {"missing/x", ""},    {"", ""},
  };
  for (const auto& [path, probe] : cases) EXPECT_EQ(_probe_path(path, fs.queries()), probe) << path;
}

TEST(CheckDiskSpace, RealVolumes) {
  std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "kovtan-disk-");
  // Paths that do not exist yet are measured on the folder that does.
  EXPECT_EQ(_probe_path(dir + "/not/yet/out.mp4"), dir);
  EXPECT_EQ(check_disk_space({{dir + "/not/yet/out.mp4", 1}, {dir + "/work", 0}}), std::nullopt);
  // More than any disk holds.
  std::optional<std::string> message = check_disk_space({{dir + "/huge.mp4", 1LL << 62}});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->rfind("Not enough free space on your disk: this export needs about 4294967296.0 GB and ", 0), 0u)
      << *message;
  // A relative path whose first folder does not exist has no volume to measure.
  EXPECT_THROW(check_disk_space({{"kovtan-no-such-folder/out.mp4", 1}}), Error);
  fsutil::remove_tree(dir);
}

}  // namespace
}  // namespace kovtan::engine_main
