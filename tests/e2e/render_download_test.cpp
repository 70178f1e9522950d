// The render's exchanges with a slow or hostile service and its media cache: deadlines, bounds, links.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <iterator>

#include <filesystem>
#include <string>
#include <vector>

#include "common/digest.h"
#include "support/capsule_factory.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;

class RenderDownloads : public RenderJobHarness {};

TEST_F(RenderDownloads, SlowAnswersEndWithinTheirDeadlines) {
  // Two bytes a second of an answer that would take hours: each exchange ends by its deadline (and, for the
  // media, its retry follows) instead of holding the job for ever.
  const Reply crawl = Reply(200, "{}" + std::string(20000, ' ')).trickled(2);
  const std::string media = media_fixture("testsrc2_2s_320x240_30.mp4");
  std::ifstream media_in(media, std::ios::binary);
  const std::string media_bytes((std::istreambuf_iterator<char>(media_in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* what;
    std::string path;
    std::vector<Reply> replies;
    bool disk_short;      // the job fails early, so its one post is `fail`
    std::string outcome;  // the last event's "event" or error "code"
    double limit_s;       // the Part's deadline, plus the work and retries around it
  } cases[] = {
      {"the first heartbeat", kTicket + "heartbeat", {crawl}, false, "offline", 15 + 20},
      {"fail", kTicket + "fail", {crawl}, true, "disk_full", 5 + 20},
      {"complete", kTicket + "complete", {crawl}, false, "done", 15 + 90},
      {"a media download", "/media/a1.mp4",
       {Reply(200, media_bytes, "video/mp4").trickled(2), Reply(200, media_bytes, "video/mp4")}, false, "done",
       30 + 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceStandin service;
    service.script(kTicket + "heartbeat", {Reply(200)});
    service.script(c.path, c.replies);
    Json p = base_payload("render", service.base_url());
    p["timeline"] = one_clip_timeline(1.0);
    p["docs"] = asset_docs(c.disk_short ? 1000LL * 1000 * 1000 * 1000 * 1000 * 1000
                                        : static_cast<long long>(media_bytes.size()));
    p["urls"] = {{"uploads/a1.mp4", service.serve_bytes("a1.mp4", media_bytes)}};

    EngineRun out;
    try {
      out = run(request(p), c.limit_s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the job did not end in " << c.limit_s << " s: " << e.what();
      continue;
    }
    ASSERT_FALSE(out.events().empty()) << out.err;
    const Json last = out.events().back();
    EXPECT_EQ(last["event"] == "error" ? last["code"] : last["event"], c.outcome) << out.out << out.err;
    EXPECT_TRUE(work_folders().empty());
  }
}

TEST_F(RenderDownloads, ABodyBeyondItsDeclaredSizeFailsAtOnceAndLeavesNothingInTheCache) {
  // The asset declares 1,000 bytes: a body may run past that by 64 KiB and a hundredth, no further. Before,
  // the bound was twice the size and 64 MiB more, which a server trickling 30 KB a second holds for 37 minutes.
  const std::string message = "Couldn't download a clip source — the server sent more than " +
                              std::to_string(1000 + 65536 + 10) + " bytes for a file that should be far smaller";
  const struct {
    const char* what;
    Reply reply;
  } cases[] = {
      {"an endless body as fast as it goes", Reply::endless_body()},
      {"an endless body at 30 KB a second", Reply::endless_body().trickled(30000)},
      {"a whole body whose Content-Length is too long", Reply(200, std::string(200000, 'x'), "video/mp4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceStandin service;
    service.script(kTicket + "heartbeat", {Reply(200)});
    service.script("/media/a1.mp4", {c.reply});
    Json p = base_payload("render", service.base_url());
    p["timeline"] = one_clip_timeline(1.0);
    p["docs"] = asset_docs(1000);
    p["urls"] = {{"uploads/a1.mp4", service.base_url() + "/media/a1.mp4?sig=x"}};
    const fs::path cache = dir_ / "cache";

    const auto started = std::chrono::steady_clock::now();
    EngineRun out = run(request(p, {{"cache_dir", cache.string()}}), 120);
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_LT(took_s, 30.0);
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    EXPECT_EQ(out.events().back(), (Json{{"event", "error"}, {"code", "render_failed"}, {"message", message}}));
    EXPECT_EQ(service.requests_to(kTicket + "fail").size(), 1u);
    EXPECT_EQ(service.media_gets("a1.mp4"), 1);  // refused at once, not tried again
    EXPECT_EQ(names_in(cache), std::vector<std::string>{});
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(work_folders().empty());
  }
}

TEST_F(RenderDownloads, ALinkPlantedInTheCacheIsNeitherFollowedNorTouched) {
  const std::string secret = custom_media_fixture(
      "private_red.mp4", {"-f", "lavfi", "-i", "color=red:s=320x240:d=2:r=30", "-c:v", "libx264"});
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache);
  // The name the store gives the asset's medium (no etag): a link there points at the user's private video.
  const fs::path planted = cache / (digest::sha256_hex("uploads/a1.mp4|").substr(0, 40) + ".mp4");
  fs::create_symlink(secret, planted);
  const auto secret_time = fs::last_write_time(secret);

  EngineRun out = run(request(payload_with_media(one_clip_timeline(1.0)), {{"cache_dir", cache.string()}}));

  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(standin_.media_gets("a1.mp4"), 1);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
  EXPECT_EQ(fs::last_write_time(secret), secret_time);
  const std::vector<int> rgb = first_frame_rgb(output_.string());
  EXPECT_FALSE(rgb[0] > 200 && rgb[1] < 40 && rgb[2] < 40) << "the private red picture was rendered";
}

}  // namespace
}  // namespace kovtan::testing
