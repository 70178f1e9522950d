// Media cache trimming on a real folder: sizes come from sparse files, ages from file times set against a
// manual clock, and the volume's free space from a reader the test controls.
#include "capsule/evict_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/fsutil.h"

namespace kovtan::capsule_runtime {
namespace {

namespace fs = std::filesystem;

constexpr int64_t GiB = int64_t{1} << 30;
constexpr double kNow = 1.7e9;
constexpr double kHour = 3600;

// A cache file name as the media store writes it: 40 hex digits (here one digit repeated) and an extension.
std::string medium(char digit, const std::string& ext = ".mp4") { return std::string(40, digit) + ext; }

class EvictCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "evict_cache_test");
    previous_clock_ = set_clock(std::make_shared<ManualClock>(kNow));
  }
  void TearDown() override {
    set_clock(previous_clock_);
    fsutil::remove_tree(dir_);
  }

  // A (sparse) file of `size` bytes last modified `age_s` before now.
  std::string make(const std::string& name, int64_t size, double age_s) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    age(path, age_s);
    return path;
  }
  static void age(const std::string& path, double age_s) {
    double t = kNow - age_s;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    struct timespec times[2] = {ts, ts};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  bool present(const std::string& name) const { return fs::exists(dir_ + "/" + name); }

  int64_t evict(int64_t max_bytes, int64_t min_free_bytes = 0, uint64_t free = uint64_t{1} << 50,
                double min_idle_s = kHour) {
    return evict_cache(dir_, max_bytes, min_free_bytes, min_idle_s, [free](const std::string&) { return free; });
  }

  std::string dir_;
  std::shared_ptr<Clock> previous_clock_;
};

TEST_F(EvictCacheTest, WorkedExampleRemovesTheOldestUntilTheFreeSpaceTargetIsMet) {
  make(medium('a'), 4 * GiB, 4 * kHour);
  make(medium('b'), 4 * GiB, 3 * kHour);
  make(medium('c', ".mov"), 2 * GiB, 2 * kHour);
  // target = min(20, 10 - (5 - 2)) GiB = 7 GiB: one removal brings 10 GiB down to 6.
  EXPECT_EQ(evict(CACHE_MAX_BYTES, CACHE_MIN_FREE_BYTES, 2 * GiB), 4 * GiB);
  EXPECT_FALSE(present(medium('a')));
  EXPECT_TRUE(present(medium('b')));
  EXPECT_TRUE(present(medium('c', ".mov")));
}

TEST_F(EvictCacheTest, PartialDownloadsOlderThanADayGoAndNeverCount) {
  const std::string fresh = medium('a') + ".4242.17.part";
  const std::string day_old = medium('b', "") + ".4242.18.part";
  const std::string stale = medium('c', ".mov") + ".1.2.part";
  make(fresh, 100, 60);
  make(day_old, 100, 86400);
  make(stale, 100, 86401);
  make(medium('d'), 10, 2 * kHour);
  // Within both limits: nothing is trimmed, but the stale partial download still goes.
  EXPECT_EQ(evict(10), 0);
  EXPECT_TRUE(present(fresh));
  EXPECT_TRUE(present(day_old));
  EXPECT_FALSE(present(stale));
  EXPECT_TRUE(present(medium('d')));

  EXPECT_EQ(evict(0), 10) << "partial files are not trimmed by size, nor counted in the result";
  EXPECT_TRUE(present(fresh));
  EXPECT_TRUE(present(day_old));
}

TEST_F(EvictCacheTest, FilesUsedWithinTheIdleTimeStayEvenAboveTheLimit) {
  make(medium('a'), 100, kHour - 1);
  make(medium('b'), 100, 10);
  EXPECT_EQ(evict(0), 0);
  EXPECT_TRUE(present(medium('a')));

  make(medium('c'), 50, kHour);  // exactly the idle time: removable
  EXPECT_EQ(evict(0), 50);
  EXPECT_FALSE(present(medium('c')));
  EXPECT_TRUE(present(medium('a')));
  EXPECT_TRUE(present(medium('b')));
}

TEST_F(EvictCacheTest, AFileAnotherJobUsesAfterTheListingStays) {
  make(medium('a'), 30, 5 * kHour);
  make(medium('b'), 20, 2 * kHour);
  // The free-space reading comes after the listing: another job's cache hit on the oldest file lands then.
  const auto free_space = [this](const std::string&) {
    age(dir_ + "/" + medium('a'), 0);
    return uint64_t{1} << 50;
  };
  EXPECT_EQ(evict_cache(dir_, 0, 0, kHour, free_space), 20);
  EXPECT_TRUE(present(medium('a')));
  EXPECT_FALSE(present(medium('b')));
}

TEST_F(EvictCacheTest, AShortfallLargerThanTheCacheRemovesEveryIdleFile) {
  make(medium('a'), 30, 5 * kHour);
  make(medium('b'), 20, 2 * kHour);
  make(medium('c'), 10, 60);
  // target = 60 - (1000 - 0) < 0
  EXPECT_EQ(evict(CACHE_MAX_BYTES, 1000, 0), 50);
  EXPECT_FALSE(present(medium('a')));
  EXPECT_FALSE(present(medium('b')));
  EXPECT_TRUE(present(medium('c')));
}

TEST_F(EvictCacheTest, EqualTimesRemoveTheSmallerFileThenTheSmallerPathFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int64_t>> files;  // all with the same modification time
    int64_t max_bytes;
    std::string removed;
  };
  const std::vector<Case> cases = {
      {"smaller size first", {{medium('1'), 30}, {medium('2'), 10}, {medium('3'), 20}}, 55, medium('2')},
      {"then smaller path", {{medium('f'), 10}, {medium('e'), 10}, {medium('0', ".zz"), 10}}, 25, medium('0', ".zz")},
      // Stops only once the total fits: may free more than the excess.
      {"one file past the excess", {{medium('5'), 40}, {medium('4'), 60}}, 99, medium('5')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, size] : c.files) make(name, size, 2 * kHour);
    evict(c.max_bytes);
    for (const auto& [name, size] : c.files) EXPECT_EQ(present(name), name != c.removed) << name;
    for (const auto& [name, size] : c.files) fs::remove(dir_ + "/" + name);
  }
}

TEST_F(EvictCacheTest, AMistakenFolderKeepsTheUsersOwnFilesAndDoesNotCountThem) {
  const std::vector<std::string> users = {
      "holiday.mov", "notes.txt", std::string(40, 'A') + ".mp4",  // upper-case digits: not a store name
      medium('a', ".mp4.bak"), medium('a', ".toolongext"), "draft.part", std::string(39, 'a') + ".mp4"};
  for (const std::string& name : users) make(name, 1000, 400 * kHour);
  fs::create_directory(dir_ + "/" + medium('b', ""));
  make(medium('b', "") + "/inside.mov", 1000, 400 * kHour);
  make(medium('c'), 5, 2 * kHour);

  // Only the 5 bytes of the store's own medium count: the folder is within 5 bytes, nothing goes.
  EXPECT_EQ(evict(5), 0);
  EXPECT_EQ(evict(0), 5);
  EXPECT_FALSE(present(medium('c')));
  for (const std::string& name : users) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(present(medium('b', "") + "/inside.mov"));
}

TEST_F(EvictCacheTest, NoFolderMeansNothingToDo) {
  std::string file = make(medium('a'), 10, 5 * kHour);
  EXPECT_EQ(evict_cache("", 0), 0);
  EXPECT_EQ(evict_cache(dir_ + "/missing", 0), 0);
  EXPECT_EQ(evict_cache(file, 0), 0);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace kovtan::capsule_runtime
