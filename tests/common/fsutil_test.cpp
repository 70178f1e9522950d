#include "common/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace kovtan::fsutil {
namespace {
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_private_dir(::testing::TempDir(), "fsutil-"); }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(FsutilTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
  atomic_write(path("out.json"), "first");
  EXPECT_EQ(read_file(path("out.json")), "first");
  atomic_write(path("out.json"), std::string("sec\0nd", 6));
  EXPECT_EQ(read_file(path("out.json")), std::string("sec\0nd", 6));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.json"});
}

TEST_F(FsutilTest, FailedWritesLeaveNothingAndNameTheTarget) {
  fs::create_directories(path("adir/sub"));  // renaming a file over a folder fails after the write
  fs::create_directory(path("locked"));
  fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  bool root = ::geteuid() == 0;  // root writes into read-only folders
  std::vector<std::string> targets = {path("missing/out.json"), path(""), path("adir")};
  if (!root) targets.push_back(path("locked/out.json"));
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    try {
      atomic_write(target, "data");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"adir", "locked"}));
  EXPECT_TRUE(names_in(path("locked")).empty());
}

TEST_F(FsutilTest, DeliverMovesTheFileOntoTheTarget) {
  atomic_write(path("work.part"), "video bytes");
  atomic_write(path("final.mp4"), "old");
  deliver(path("work.part"), path("final.mp4"));
  EXPECT_EQ(read_file(path("final.mp4")), "video bytes");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"final.mp4"});
}

TEST_F(FsutilTest, DeliverFailureKeepsTheSource) {
  atomic_write(path("work.part"), "video bytes");
  EXPECT_THROW(deliver(path("work.part"), path("missing/final.mp4")), Error);
  EXPECT_THROW(deliver(path("nothing.part"), path("final.mp4")), Error);
  EXPECT_EQ(read_file(path("work.part")), "video bytes");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"work.part"});
}

// /dev/shm is a tmpfs on Linux, so it is usually another volume than the test's temp folder.
TEST_F(FsutilTest, DeliverCopiesAcrossVolumesKeepingTheMode) {
  if (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(dir_))
    GTEST_SKIP() << "no second volume";
  std::string other = make_private_dir("/dev/shm", "kovtan-fsutil-");
  std::string src = other + "/work.part";
  std::string content(3 << 20, 'v');
  atomic_write(src, content);
  ::chmod(src.c_str(), 0640);
  deliver(src, path("final.mp4"));
  EXPECT_EQ(read_file(path("final.mp4")), content);
  EXPECT_EQ(fs::status(path("final.mp4")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"final.mp4"});
  remove_tree(other);
}

// Through a part file of the delivery's own, on one volume and across volumes: whatever was planted at the
// target is replaced as a name, what a link points at keeps its bytes, and a file at the part name another
// delivery would once have shared (".kovtan-part" right after the target) is never touched.
TEST_F(FsutilTest, DeliverThroughItsOwnPartNeverFollowsWhatIsPlanted) {
  std::string other;
  if (fs::is_directory("/dev/shm") && device_of("/dev/shm") != device_of(dir_))
    other = make_private_dir("/dev/shm", "kovtan-fsutil-");
  struct RemoveOther {
    const std::string& path;
    ~RemoveOther() {
      if (!path.empty()) remove_tree(path);
    }
  } remove_other{other};
  struct Plant {
    const char* what;
    std::function<void(const std::string& at)> make;
  };
  const Plant plants[] = {
      {"a link to a file", [&](const std::string& at) { fs::create_symlink(path("victim"), at); }},
      {"a link to nowhere", [&](const std::string& at) { fs::create_symlink(path("nowhere"), at); }},
      {"a named pipe", [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"an empty folder", [&](const std::string& at) { fs::create_directory(at); }},
  };
  for (const std::string& from : {dir_, other}) {
    if (from.empty()) continue;
    for (const Plant& plant : plants) {
      for (const char* planted_at : {"final.mp4.kovtan-part", "final.mp4"}) {
        SCOPED_TRACE(std::string(plant.what) + " at " + planted_at + (from == dir_ ? "" : ", across volumes"));
        atomic_write(path("victim"), "the user's");
        atomic_write(from + "/work.mp4", "video bytes");
        plant.make(path(planted_at));
        const bool at_target = std::string(planted_at) == "final.mp4";
        std::vector<std::string> left = {"final.mp4", "victim"};
        if (!at_target) left.insert(left.begin() + 1, planted_at);  // someone else's: left as it is
        const std::string part = reserve_part(path("final.mp4"), ".kovtan-part");
        if (std::string(plant.what) == "an empty folder" && at_target) {
          EXPECT_THROW(deliver_through_reserved(from + "/work.mp4", part, path("final.mp4")), FinalRenameError);
          EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
          fs::remove(path("final.mp4"));
          fs::remove(from + "/work.mp4");
          continue;
        }
        deliver_through_reserved(from + "/work.mp4", part, path("final.mp4"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("final.mp4"))));
        EXPECT_EQ(read_file(path("final.mp4")), "video bytes");
        EXPECT_EQ(read_file(path("victim")), "the user's");
        EXPECT_EQ(names_in(dir_), left);
        EXPECT_FALSE(fs::exists(from + "/work.mp4"));
        fs::remove(path("final.mp4"));
        fs::remove(path(planted_at));
      }
    }
  }
  if (other.empty()) return;
  // Across volumes the part is written only while it is still the delivery's own empty file: one swapped
  // for a link in between is refused and its name removed, and the link's target keeps its bytes.
  atomic_write(path("victim"), "the user's");
  atomic_write(other + "/work.mp4", "video bytes");
  const std::string part = reserve_part(path("final.mp4"), ".kovtan-part");
  fs::remove(part);
  fs::create_symlink(path("victim"), part);
  EXPECT_THROW(deliver_through_reserved(other + "/work.mp4", part, path("final.mp4")), Error);
  EXPECT_EQ(read_file(path("victim")), "the user's");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"victim"});
  EXPECT_TRUE(fs::exists(other + "/work.mp4"));
}

// Two deliveries to one target never share a part name; each part is an empty file of the owner's alone.
TEST_F(FsutilTest, ReservedPartsAreDistinctEmptyPrivateFiles) {
  const std::string a = reserve_part(path("out.webm"), ".kovtan-part");
  const std::string b = reserve_part(path("out.webm"), ".kovtan-part");
  EXPECT_NE(a, b);
  for (const std::string& part : {a, b}) {
    EXPECT_EQ(part.rfind(path("out.webm."), 0), 0u) << part;
    EXPECT_EQ(part.substr(part.size() - 12), ".kovtan-part") << part;
    struct stat st {};
    ASSERT_EQ(::lstat(part.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_THROW(reserve_part(path("missing/out.webm"), ".kovtan-part"), Error);
}

// Deliveries to one target from two threads at once, each through a part of its own: none fails, none
// acts on the other's file, and the target always holds one delivery's whole bytes.
TEST_F(FsutilTest, ConcurrentDeliveriesToOneTargetNeverCross) {
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  auto deliver_all = [&](char mark) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string work = path(std::string("work-") + mark + "-" + std::to_string(i));
      atomic_write(work, std::string(4096, mark));
      try {
        deliver_through_reserved(work, reserve_part(path("out.mp4"), ".kovtan-part"), path("out.mp4"));
      } catch (const Error&) {
        ++failures;
      }
    }
  };
  std::thread a(deliver_all, 'a'), b(deliver_all, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string bytes = read_file(path("out.mp4"));
  EXPECT_TRUE(bytes == std::string(4096, 'a') || bytes == std::string(4096, 'b'));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.mp4"});
}

// A file kept aside holds its bytes while the target is replaced, and a rename puts it back unchanged.
TEST_F(FsutilTest, AFileKeptAsideSurvivesItsReplacement) {
  EXPECT_EQ(keep_aside(path("none.webm"), ".kovtan-earlier"), std::nullopt);
  fs::create_directory(path("folder.webm"));
  EXPECT_EQ(keep_aside(path("folder.webm"), ".kovtan-earlier"), std::nullopt);
  atomic_write(path("out.webm"), "the user's earlier cutout");
  const std::optional<std::string> kept = keep_aside(path("out.webm"), ".kovtan-earlier");
  ASSERT_TRUE(kept);
  atomic_write(path("work.webm"), "new bytes");
  deliver_through_reserved(path("work.webm"), reserve_part(path("out.webm"), ".kovtan-part"), path("out.webm"));
  EXPECT_EQ(read_file(path("out.webm")), "new bytes");
  EXPECT_EQ(read_file(*kept), "the user's earlier cutout");
  ASSERT_EQ(::rename(kept->c_str(), path("out.webm").c_str()), 0);
  EXPECT_EQ(read_file(path("out.webm")), "the user's earlier cutout");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"folder.webm", "out.webm"}));
}

TEST_F(FsutilTest, PrivateDirIsFreshAbsoluteAndOwnerOnly) {
  std::string a = make_private_dir(path("deep/er"), "job-");
  std::string b = make_private_dir(path("deep/er"), "job-");
  EXPECT_NE(a, b);
  for (const auto& d : {a, b}) {
    EXPECT_TRUE(fs::path(d).is_absolute());
    EXPECT_EQ(fs::path(d).parent_path(), fs::path(path("deep/er")));
    EXPECT_EQ(fs::path(d).filename().string().rfind("job-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_THROW(make_private_dir(dir_, "a/b"), Error);
}

TEST_F(FsutilTest, ScopedDirIsPrivateAndGoesOnEveryWayOut) {
  std::string kept;
  {
    const ScopedDir scoped(path("deep"), "call-");
    kept = scoped.path();
    EXPECT_EQ(fs::path(kept).parent_path(), fs::path(path("deep")));
    EXPECT_EQ(fs::path(kept).filename().string().rfind("call-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(scoped.file("a.wav"), kept + "/a.wav");
    // What a call leaves inside, a folder it made read-only included, goes with it.
    fs::create_directories(scoped.file("sub/inner"));
    atomic_write(scoped.file("sub/inner/f"), "x");
    fs::permissions(scoped.file("sub"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));

  // An error that leaves the scope removes the folder too.
  try {
    const ScopedDir scoped(dir_, "thrown-");
    kept = scoped.path();
    atomic_write(scoped.file("partial.mp3"), "half");
    throw Error("the call failed");
  } catch (const Error&) {
  }
  EXPECT_FALSE(fs::exists(kept));

  // Only the last owner removes it; a folder replaced by assignment goes at once.
  std::string first, second;
  {
    ScopedDir a(dir_, "moved-");
    first = a.path();
    ScopedDir b(std::move(a));
    EXPECT_TRUE(a.path().empty());
    ScopedDir c(dir_, "replaced-");
    second = c.path();
    c = std::move(b);
    EXPECT_EQ(c.path(), first);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(first));
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"deep"});

  // Without a parent the folder is made in the process temp folder.
  const ScopedDir in_temp("fsutil-scoped-");
  EXPECT_EQ(fs::path(in_temp.path()).parent_path(), (fs::absolute(temp_dir()) / "x").lexically_normal().parent_path());
  EXPECT_THROW(ScopedDir(dir_, "a/b"), Error);
}

TEST_F(FsutilTest, RemoveTreeCopesWithReadOnlyFolders) {
  fs::create_directories(path("t/a/b"));
  atomic_write(path("t/a/b/f"), "x");
  fs::permissions(path("t/a"), fs::perms::owner_read | fs::perms::owner_exec);
  remove_tree(path("t"));
  EXPECT_FALSE(fs::exists(path("t")));
  remove_tree(path("never-existed"));  // no throw, no effect
}

TEST_F(FsutilTest, SpaceAndDeviceAnswerForPathsNotYetCreated) {
  EXPECT_EQ(device_of(path("not/yet/there.mp4")), device_of(dir_));
  EXPECT_GT(free_bytes(path("not/yet/there.mp4")), 0u);
}

TEST_F(FsutilTest, VolumeQuestionsWalkUpToWhatExistsAndFailWhenNothingDoes) {
  atomic_write(path("file"), "x");
  const std::pair<std::string, std::string> probes[] = {
      {path("not/yet/there.mp4"), dir_}, {path("file"), path("file")}, {dir_ + "//a//b//", dir_},
      {"/", "/"},  {"kovtan-no-such-folder/out.mp4", ""}, {"", ""},
  };
  for (const auto& [asked, probe] : probes) EXPECT_EQ(volume_probe(asked), probe) << asked;
  // A link to a folder counts as that folder; a dangling one does not exist.
  fs::create_symlink(dir_, path("to-dir"));
  fs::create_symlink(path("gone"), path("dangling"));
  EXPECT_EQ(volume_probe(path("to-dir/new.mp4")), path("to-dir"));
  EXPECT_EQ(volume_probe(path("dangling/new.mp4")), dir_);
  // Nothing on a relative path whose first folder is missing: no volume to measure.
  for (const std::string nowhere : {"kovtan-no-such-folder/out.mp4", ""}) {
    EXPECT_THROW(free_bytes(nowhere), Error) << nowhere;
    EXPECT_EQ(device_of(nowhere), std::nullopt) << nowhere;
  }
  EXPECT_EQ(device_at(path("not/yet")), std::nullopt);
  EXPECT_EQ(device_at(path("file")), device_of(dir_));
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("TMPDIR");
    if (env) saved_ = env;
  }
  void TearDown() override {
    set_temp_dir("");
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved_;
};

TEST_F(TempDirTest, SetFolderThenEnvironmentThenTmp) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string set;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "", "/tmp"},
      {"", "", "/tmp"},
      {"/var/tmp/x", "", "/var/tmp/x"},
      {"/var/tmp/x", "/jobs/7/tmp", "/jobs/7/tmp"},
      {nullptr, "/jobs/7/tmp", "/jobs/7/tmp"},
  };
  // The test itself may set the environment: no other thread is running yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.env) ::setenv("TMPDIR", c.env, 1);
    else ::unsetenv("TMPDIR");
    set_temp_dir(c.set);
    EXPECT_EQ(temp_dir(), c.expected);
  }
  set_temp_dir("");
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(temp_dir(), "/var/tmp/x") << "an empty setting goes back to the default";
}

}  // namespace
}  // namespace kovtan::fsutil
