// The media store against a real loopback service: cache names, the user's own copies checked by MD5,
// downloads with their retries and waits (on a recording clock), and one download per key across threads.
#include "capsule/media_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/job_abort.h"
#include "support/service_standin.h"

namespace kovtan::capsule_runtime {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::ServiceStandin;

const std::string kFox = "The quick brown fox jumps over the lazy dog";
const std::string kFoxEtag = "\"9E107D9D372BB6826BD81D3542A419D6\"";  // MD5 of kFox, as a storage service quotes it
const std::string kKey = "media/abc.mov";
const std::string kFoxName = "c39f77930f962dbef23909ce76b752df77cacb2d";  // SHA-256("media/abc.mov|" + kFoxEtag)

// A manual clock that records every wait and can act during one (as a heartbeat would).
class RecordingClock : public ManualClock {
 public:
  void sleep_s(double s) override {
    waits.push_back(s);
    if (on_sleep) on_sleep(waits.size());
    ManualClock::sleep_s(s);
  }
  std::vector<double> waits;
  std::function<void(std::size_t nth)> on_sleep;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// "access: <message>" for CapsuleAccessError, "error: <message>" for any other kovtan::Error, "" when the
// call returns.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CapsuleAccessError& e) {
    return std::string("access: ") + e.what();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
  return "";
}

const std::string kLocalOnlyGone =
    "error: A file this project uses is no longer on this computer, or it has changed since you added it — add "
    "it to the project again";

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class MediaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsutil::make_private_dir(fsutil::temp_dir(), "media_store_test");
    media_ = root_ + "/media";
    previous_clock_ = set_clock(clock_);
  }
  void TearDown() override {
    set_clock(previous_clock_);
    fsutil::remove_tree(root_);
  }

  std::unique_ptr<MediaStore> store(KeyMap urls, EtagMap etags = {}, KeyMap local_files = {},
                                    std::set<std::string> local_only = {}) {
    return std::make_unique<MediaStore>(media_, std::move(urls), std::move(etags), std::move(local_files),
                                        std::move(local_only));
  }
  // A URL whose query must never show in a message.
  std::string signed_url(const std::string& path) const {
    return standin_.base_url() + path + "?sig=secret-signature&exp=99";
  }

  ServiceStandin standin_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<Clock> previous_clock_;
  std::string root_;
  std::string media_;
};

TEST_F(MediaStoreTest, PathForHashesKeyAndEtagAsStoredAndKeepsTheNameSourcesExtension) {
  struct Case {
    std::string key;
    std::optional<std::string> etag;
    std::optional<std::string> stored_path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {kKey, kFoxEtag, std::nullopt, kFoxName + ".mov"},
      {kKey, kFoxEtag, "", kFoxName + ".mov"},  // an empty stored path: the key's extension
      {kKey, "9e107d9d372bb6826bd81d3542a419d6", std::nullopt, "16f9d873ae86f703797fb97bf3a03e57b3b953fe.mov"},
      {kKey, std::nullopt, std::nullopt, "56f6fb1266b54fd18ca89b55cfb0cf534443ff24.mov"},
      {kKey, "", std::nullopt, "56f6fb1266b54fd18ca89b55cfb0cf534443ff24.mov"},
      {kKey, kFoxEtag, "uploads/clip", kFoxName},  // a stored path without extension wins over the key's
      {kKey, kFoxEtag, "uploads/archive.tar.gz", kFoxName + ".gz"},
      {kKey, kFoxEtag, "dir.v2/.hidden", kFoxName},
      {kKey, kFoxEtag, "uploads/..mov", kFoxName},
      {kKey, kFoxEtag, "uploads/clip.", kFoxName + "."},
      {kKey, kFoxEtag, "uploads/clip.verylongext", kFoxName + ".verylon"},
      {kKey, kFoxEtag, "C:\\Footage\\Clip.MP4", kFoxName + ".MP4"},
      {"k/clip", std::nullopt, std::nullopt, "956e97e331a014d82f0091a67d808ff1713336a8"},
  };
  for (const Case& c : cases) {
    auto s = store({}, {{c.key, c.etag}});
    EXPECT_EQ(s->path_for(c.key, c.stored_path), media_ + "/" + c.name)
        << c.key << " stored_path=" << c.stored_path.value_or("<none>");
  }
}

TEST_F(MediaStoreTest, ConstructorCreatesTheFolderAndFailsWhenAFileIsInTheWay) {
  std::string nested = root_ + "/a/b/media";
  MediaStore made(nested, {});
  EXPECT_TRUE(fs::is_directory(nested));
  MediaStore again(nested, {});  // an existing folder is used as it is

  write_file(root_ + "/blocker", "x");
  EXPECT_THROW(MediaStore(root_ + "/blocker", {}), Error);
}

TEST_F(MediaStoreTest, UsesTheUsersCopyInPlaceWhenItsMd5MatchesTheQuotedUpperCaseEtag) {
  std::string mine = root_ + "/My Clip.mov";
  write_file(mine, kFox);
  auto s = store({{kKey, signed_url("/media/abc.mov")}}, {{kKey, kFoxEtag}}, {{kKey, mine}});
  EXPECT_TRUE(s->has_local_candidate(kKey));

  EXPECT_EQ(s->local_path(kKey, std::nullopt), mine);
  EXPECT_TRUE(s->has_local_candidate(kKey));
  EXPECT_FALSE(s->is_cached(kKey)) << "the user's file is neither copied nor moved";
  EXPECT_EQ(read_file(mine), kFox);

  fs::remove(mine);  // checked once per job: the path stays the answer
  EXPECT_EQ(s->local_path(kKey, std::nullopt), mine);
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(MediaStoreTest, AUserCopyThatCannotBeTrustedIsDroppedAndTheMediumDownloaded) {
  struct Case {
    const char* what;
    std::optional<std::string> etag;
    std::function<std::string(const std::string& root)> make_copy;
  };
  auto fox_file = [](const std::string& root) {
    write_file(root + "/copy.mov", kFox);
    return root + "/copy.mov";
  };
  const std::vector<Case> cases = {
      {"different content", kFoxEtag,
       [](const std::string& root) {
         write_file(root + "/copy.mov", kFox + ".");
         return root + "/copy.mov";
       }},
      {"multipart etag", "\"9e107d9d372bb6826bd81d3542a419d6-2\"", fox_file},
      {"no etag", std::nullopt, fox_file},
      {"a folder", kFoxEtag,
       [](const std::string& root) {
         fs::create_directory(root + "/folder.mov");
         return root + "/folder.mov";
       }},
      {"missing file", kFoxEtag, [](const std::string& root) { return root + "/gone.mov"; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fsutil::remove_tree(media_);
    std::string copy = c.make_copy(root_);
    std::string served = "abc" + std::to_string(i) + ".mov";
    std::string url = standin_.serve_bytes(served, "served bytes");
    auto s = store({{kKey, url}}, {{kKey, c.etag}}, {{kKey, copy}});

    std::string got = s->local_path(kKey, std::nullopt);
    EXPECT_EQ(got, s->path_for(kKey));
    EXPECT_EQ(read_file(got), "served bytes");
    EXPECT_FALSE(s->has_local_candidate(kKey));
    EXPECT_EQ(standin_.media_gets(served), 1);
    fsutil::remove_tree(copy);
  }
}

TEST_F(MediaStoreTest, ACachedFileWinsOverTheUsersCopyAndIsTouched) {
  std::string mine = root_ + "/mine.mov";
  write_file(mine, kFox);
  auto s = store({}, {{kKey, kFoxEtag}}, {{kKey, mine}});
  std::string cached = s->path_for(kKey);
  write_file(cached, "cached bytes");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cached.c_str(), old, 0), 0);

  EXPECT_EQ(s->local_path(kKey, std::nullopt), cached);
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_EQ(static_cast<double>(st.st_mtim.tv_sec), clock_->wall_s()) << "a hit records the file's last use";
  EXPECT_TRUE(s->has_local_candidate(kKey)) << "the user's copy was not looked at";
}

TEST_F(MediaStoreTest, DownloadsOnceIntoTheCacheAndLeavesNoPartialFile) {
  std::string url = standin_.serve_bytes("abc.mov", "movie bytes");
  auto s = store({{kKey, url}}, {{kKey, kFoxEtag}});
  EXPECT_FALSE(s->is_cached(kKey, "uploads/abc.mov"));

  std::string got = s->local_path(kKey, "uploads/abc.mov");
  EXPECT_EQ(got, media_ + "/" + kFoxName + ".mov");
  EXPECT_EQ(read_file(got), "movie bytes");
  EXPECT_TRUE(s->is_cached(kKey, "uploads/abc.mov"));
  EXPECT_EQ(s->local_path(kKey, "uploads/abc.mov"), got);
  EXPECT_EQ(standin_.media_gets("abc.mov"), 1);
  EXPECT_EQ(folder_names(media_), std::vector<std::string>{kFoxName + ".mov"});
  EXPECT_TRUE(clock_->waits.empty());
}

TEST_F(MediaStoreTest, ADownloadBeyondItsBoundsFailsAtOnceAndLeavesNoPartialFile) {
  // Free space as the store would see it while writing; the body itself is small.
  struct Case {
    const char* what;
    long long declared;
    uint64_t free_bytes;
    std::string message;
  } cases[] = {
      {"a disk nearly full", 2 << 20, (256ull << 20) + (512u << 10),
       "Couldn't download a clip source — not enough free space on your disk for the media cache (a download "
       "always leaves 256 MB free)"},
      {"room to spare", 2 << 20, 10ull << 30, ""},
      {"a body far beyond the size its document declares", 100, 10ull << 30,
       "Couldn't download a clip source — the server sent more than " + std::to_string(100 + 65536 + 1) +
           " bytes for a file that should be far smaller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsutil::remove_tree(media_);
    const std::string url = standin_.serve_bytes("big.mov", std::string(2 << 20, 'x'));
    MediaStore s(media_, {{kKey, url}}, {}, {}, {}, {{kKey, c.declared}});
    s.set_free_space_reader([&](const std::string& dir) {
      EXPECT_EQ(dir, media_);
      return c.free_bytes;
    });
    if (c.message.empty()) {
      EXPECT_EQ(read_file(s.local_path(kKey, "big.mov")).size(), 2u << 20);
      continue;
    }
    try {
      s.local_path(kKey, "big.mov");
      ADD_FAILURE() << "the download was not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(folder_names(media_), std::vector<std::string>{});
    EXPECT_TRUE(clock_->waits.empty());  // refused, not retried
  }
}

TEST_F(MediaStoreTest, AnythingButARegularFileUnderAMediumsNameIsReplacedByTheDownload) {
  const std::string url = standin_.serve_bytes("abc.mov", "movie bytes");
  const std::string elsewhere = root_ + "/private.mov";
  std::ofstream(elsewhere) << "private";
  const std::string name = media_ + "/" + kFoxName + ".mov";
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a private file", [&] { std::filesystem::create_symlink(elsewhere, name); }},
      {"a dangling link", [&] { std::filesystem::create_symlink(root_ + "/gone.mov", name); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsutil::remove_tree(media_);
    auto s = store({{kKey, url}}, {{kKey, kFoxEtag}});
    c.plant();
    EXPECT_FALSE(s->is_cached(kKey, "uploads/abc.mov"));
    EXPECT_EQ(s->local_path(kKey, "uploads/abc.mov"), name);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(name)));
    EXPECT_EQ(read_file(name), "movie bytes");
    EXPECT_EQ(read_file(elsewhere), "private");
  }
  struct stat st {};
  ASSERT_EQ(::stat(media_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MediaStoreTest, TwoThreadsAskingForOneMissingKeyMakeOneRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int answered = 0;
  standin_.handle("/media/abc.mov", [&](const testing::RecordedRequest&) {
    if (++answered == 1) released.wait_for(std::chrono::seconds(20));
    return Reply{200, "slow movie", "video/quicktime"};
  });
  auto s = store({{kKey, signed_url("/media/abc.mov")}});

  std::string first, second;
  // A failed assertion leaves through the jthread's join: the slow reply ends within its 20 s.
  std::jthread a([&] { first = s->local_path(kKey, std::nullopt); });
  ASSERT_TRUE(standin_.wait_for_requests("/media/abc.mov", 1, 20));
  std::jthread b([&] { second = s->local_path(kKey, std::nullopt); });
  // The second caller waits on the key while the first one downloads; it must not reach the service.
  bool second_request = standin_.wait_for_requests("/media/abc.mov", 2, 0.5);
  release.set_value();
  a.join();
  b.join();

  EXPECT_FALSE(second_request);
  EXPECT_EQ(first, s->path_for(kKey));
  EXPECT_EQ(second, first);
  EXPECT_EQ(read_file(first), "slow movie");
  EXPECT_EQ(standin_.requests_to("/media/abc.mov").size(), 1u);
}

TEST_F(MediaStoreTest, WhileOneKeyDownloadsOtherKeysAndUrlRefreshesAreNotHeldUp) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  standin_.handle("/media/slow.mov", [&](const testing::RecordedRequest&) {
    released.wait_for(std::chrono::seconds(20));
    return Reply{200, "slow movie", "video/quicktime"};
  });
  std::string quick_url = standin_.serve_bytes("quick.mov", "quick movie");
  auto s = store({{kKey, signed_url("/media/slow.mov")}, {"media/quick.mov", quick_url}}, {{kKey, kFoxEtag}});

  auto slow = std::async(std::launch::async, [&] { return s->local_path(kKey, "uploads/clip.mov"); });
  struct ReleaseOnExit {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~ReleaseOnExit() { now(); }
  } release_on_exit{release};
  ASSERT_TRUE(standin_.wait_for_requests("/media/slow.mov", 1, 20));
  // The download in flight writes only to its own partial file: <medium>.<pid>.<thread>.part.
  std::vector<std::string> names = folder_names(media_);
  ASSERT_EQ(names.size(), 1u);
  const std::string partial_prefix = kFoxName + ".mov." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(names[0].rfind(partial_prefix, 0), 0u) << names[0];
  EXPECT_TRUE(names[0].size() > partial_prefix.size() + 5 && names[0].ends_with(".part") &&
              std::all_of(names[0].begin() + partial_prefix.size(), names[0].end() - 5, ::isdigit))
      << names[0];

  // Another key, a heartbeat's refresh and the drivers' questions all go ahead meanwhile.
  auto others = std::async(std::launch::async, [&] {
    s->update_urls({{kKey, signed_url("/media/slow.mov")}, {"media/new.mov", "http://127.0.0.1:9/new.mov"}});
    EXPECT_FALSE(s->is_cached(kKey, "uploads/clip.mov"));
    EXPECT_FALSE(s->has_local_candidate(kKey));
    return read_file(s->local_path("media/quick.mov", std::nullopt));
  });
  const bool others_done = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool slow_still_running = slow.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  release_on_exit.now();
  EXPECT_TRUE(others_done) << "work on other keys waited for the slow download";
  EXPECT_TRUE(slow_still_running);
  EXPECT_EQ(others.get(), "quick movie");
  EXPECT_EQ(read_file(slow.get()), "slow movie");
  EXPECT_EQ(folder_names(media_).size(), 2u) << "both media, no partial file";
}

TEST_F(MediaStoreTest, FourFailedAttemptsWaitThenFailWithTheLastFailureAndNoPartialFile) {
  struct Case {
    const char* what;
    Reply reply;
    std::string failure;  // "" : the client's own words, only checked for the URL's query
    bool gone;            // the service said the file is not to be had, rather than the connection failing
  };
  Reply dropped;
  dropped.drop_connection = true;
  const std::vector<Case> cases = {
      {"status", Reply{503, "busy", "text/plain"}, "HTTP status 503", false},
      {"dropped", dropped, "", false},
      {"refused", Reply{403, "denied", "text/plain"}, "HTTP status 403", true},
      {"missing", Reply{404, "not found", "text/plain"}, "HTTP status 404", true},
      {"removed", Reply{410, "gone", "text/plain"}, "HTTP status 410", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = std::string("/media/") + c.what + ".mov";
    standin_.script(path, {c.reply});
    clock_->waits.clear();
    auto s = store({{kKey, signed_url(path)}});

    std::string failure = failure_of([&] { s->local_path(kKey, std::nullopt); });
    std::string prefix = c.gone ? "error: Couldn't download a clip source — it is no longer available ("
                                : "error: Couldn't download a clip source — check your internet connection (";
    EXPECT_EQ(failure.rfind(prefix, 0), 0u) << failure;
    EXPECT_EQ(failure.back(), ')');
    if (!c.failure.empty()) {
      EXPECT_EQ(failure, prefix + "GET " + standin_.base_url() + path + ": " + c.failure + ")");
    }
    EXPECT_EQ(failure.find("secret-signature"), std::string::npos) << failure;
    EXPECT_EQ(clock_->waits, (std::vector<double>{1.5, 3, 6, 8}));
    EXPECT_EQ(standin_.requests_to(path).size(), 4u);
    EXPECT_TRUE(folder_names(media_).empty()) << "neither the medium nor a partial file is left";
  }
}

TEST_F(MediaStoreTest, AnAttemptUsesTheUrlAHeartbeatRefreshedDuringTheWait) {
  standin_.script("/media/expired.mov", {Reply{403, "expired", "text/plain"}});
  std::string fresh = standin_.serve_bytes("fresh.mov", "fresh bytes");
  auto s = store({{kKey, signed_url("/media/expired.mov")}});
  clock_->on_sleep = [&](std::size_t) { s->update_urls({{kKey, fresh}, {"other", "http://x/"}}); };

  EXPECT_EQ(read_file(s->local_path(kKey, std::nullopt)), "fresh bytes");
  EXPECT_EQ(clock_->waits, std::vector<double>{1.5});
  EXPECT_EQ(standin_.requests_to("/media/expired.mov").size(), 1u);
  EXPECT_EQ(standin_.media_gets("fresh.mov"), 1);
}

TEST_F(MediaStoreTest, AnAbortedJobMakesNoFurtherAttemptAndWaitsNoMore) {
  struct Case {
    const char* what;
    bool aborted_before;  // else the abort comes during the first wait
    std::size_t requests;
    std::vector<double> waits;
  } cases[] = {
      {"aborted before the download", true, 0, {}},
      {"aborted during the first wait", false, 1, {1.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/media/abort_") + (c.aborted_before ? "before" : "during") + ".mov";
    standin_.script(path, {Reply{503, "busy", "text/plain"}});
    clock_->waits.clear();
    auto aborted = std::make_shared<std::atomic<bool>>(c.aborted_before);
    job_abort::install(aborted);
    clock_->on_sleep = [&](std::size_t) { aborted->store(true); };
    auto s = store({{kKey, signed_url(path)}});

    std::string failure = failure_of([&] { s->local_path(kKey, std::nullopt); });
    job_abort::clear();
    clock_->on_sleep = nullptr;
    EXPECT_EQ(failure.rfind("error: Couldn't download a clip source", 0), 0u) << failure;
    EXPECT_EQ(standin_.requests_to(path).size(), c.requests);
    EXPECT_EQ(clock_->waits, c.waits);
    EXPECT_TRUE(folder_names(media_).empty());
  }
}

TEST_F(MediaStoreTest, AMissingOrUnusableUrlFailsAtOnceWithoutWaitingOrFiles) {
  auto s = store({{"media/ftp.mov", "ftp://example.com/x.mov?sig=secret"},
                  {"media/malformed.mov", "http://exa mple.com/x.mov?sig=secret"},
                  {"media/empty.mov", ""}},
                 {}, {}, {"media/mine.mov"});
  EXPECT_EQ(failure_of([&] { s->local_path("media/mine.mov", std::nullopt); }), kLocalOnlyGone);
  for (std::string key : {"media/empty.mov", "media/unknown.mov"}) {
    EXPECT_EQ(failure_of([&] { s->local_path(key, std::nullopt); }),
              "access: no media URL for storage key '" + key + "'");
  }
  // Another attempt cannot mend an address: no retries, no waits.
  for (std::string key : {"media/ftp.mov", "media/malformed.mov"}) {
    SCOPED_TRACE(key);
    std::string failure = failure_of([&] { s->local_path(key, std::nullopt); });
    EXPECT_EQ(failure.rfind("error: Couldn't download a clip source", 0), 0u) << failure;
    EXPECT_NE(failure.find("http or https"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("secret"), std::string::npos) << failure;
  }
  EXPECT_TRUE(clock_->waits.empty());
  EXPECT_TRUE(folder_names(media_).empty());
}

TEST_F(MediaStoreTest, AUrlThatTurnsUnusableBetweenAttemptsEndsTheCallAndLeavesNoPartialFile) {
  struct Case {
    const char* what;
    std::string refreshed;
    std::string failure;  // the start of the failure
  };
  const std::vector<Case> cases = {
      {"emptied", "", "access: no media URL for storage key '" + kKey + "'"},
      {"not-http", "ftp://example.com/x.mov?sig=secret", "error: Couldn't download a clip source"},
      {"malformed", "http://exa mple.com/x.mov?sig=secret", "error: Couldn't download a clip source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsutil::remove_tree(media_);
    const std::string path = std::string("/media/") + c.what + ".mov";
    // The first attempt fails after opening its partial file; the refresh comes during its wait.
    standin_.script(path, {Reply{500, "failing", "text/plain"}});
    clock_->waits.clear();
    auto s = store({{kKey, signed_url(path)}});
    clock_->on_sleep = [&](std::size_t) { s->update_urls({{kKey, c.refreshed}}); };

    std::string failure = failure_of([&] { s->local_path(kKey, std::nullopt); });
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
    EXPECT_EQ(failure.find("secret"), std::string::npos) << failure;
    EXPECT_EQ(clock_->waits, std::vector<double>{1.5}) << "the second attempt ends the call at once";
    EXPECT_EQ(standin_.requests_to(path).size(), 1u);
    EXPECT_TRUE(folder_names(media_).empty()) << "the first attempt's partial file is gone";
  }
}

TEST_F(MediaStoreTest, ALocalOnlyKeyWithAUrlIsDownloaded) {
  std::string url = standin_.serve_bytes("mine.mov", "from the service");
  auto s = store({{"media/mine.mov", url}}, {}, {}, {"media/mine.mov"});
  EXPECT_EQ(read_file(s->local_path("media/mine.mov", std::nullopt)), "from the service");
}

TEST_F(MediaStoreTest, StoreForACapsuleReadsEveryCollectionAndPicksTheMediaFolder) {
  std::string mine = root_ + "/mine.mov";
  write_file(mine, kFox);
  Json capsule = {
      {"docs",
       {{"assets",
         {{"a1", {{"storage_key", kKey}, {"content_etag", "\"00000000000000000000000000000000\""}}},
          {"a2", {{"storage_key", "media/solo.mov"}, {"local_only", true}}},
          {"a3", {{"stored_path", "no/key.mov"}}}}},
        {"sfx_assets", {{"s1", {{"storage_key", kKey}, {"content_etag", kFoxEtag}}}}}}},
      {"urls", {{"media/other.mov", "http://127.0.0.1:9/x"}}}};
  // The user's copy is listed by asset id; documents of any collection count, the last one walked wins.
  auto s = media_store_for(capsule, root_ + "/work", std::nullopt, {{"s1", mine}, {"a3", root_ + "/x"}});
  EXPECT_EQ(s->media_dir(), root_ + "/work/media");
  EXPECT_TRUE(fs::is_directory(root_ + "/work/media"));
  EXPECT_EQ(s->path_for(kKey), root_ + "/work/media/" + kFoxName + ".mov");
  EXPECT_EQ(s->local_path(kKey, std::nullopt), mine);
  EXPECT_FALSE(s->has_local_candidate("media/solo.mov"));
  EXPECT_EQ(failure_of([&] { s->local_path("media/solo.mov", std::nullopt); }), kLocalOnlyGone)
      << "the capsule has no URL for it";

  auto cached = media_store_for(capsule, root_ + "/work", root_ + "/cache");
  EXPECT_EQ(cached->media_dir(), root_ + "/cache");
  EXPECT_EQ(media_store_for(Json::object(), root_ + "/w2", "")->media_dir(), root_ + "/w2/media");
}

}  // namespace
}  // namespace kovtan::capsule_runtime
