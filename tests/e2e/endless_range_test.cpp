// Numbers from a capsule far past anything real, met by the real engine: the output estimate of an endless
// cutout range is held at the largest size instead of wrapping round to a small one, so the disk check
// refuses the job before anything is decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/capsule_factory.h"
#include "support/cutout_fixtures.h"
#include "support/engine_runner.h"
#include "support/render_job_harness.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

TEST(EndlessRange, ACutoutOfAnEndlessRangeIsRefusedForItsSize) {
  ServiceStandin standin;
  standin.script(kTicket + "heartbeat", {Reply(200)});
  const fs::path dir = fs::path(kovtan::testing::binary_dir()) / "e2e-endless-range";
  fs::remove_all(dir);
  const std::string video = two_red_squares_video();
  for (double out_point_s : {1e9, 1e15, 1e300}) {
    SCOPED_TRACE(out_point_s);
    Json p = base_payload("cutout", standin.base_url());
    p["cutout"] = {{"result_asset_id", "res-1"}, {"source_asset_id", "a1"}, {"width", 64},           {"height", 36},
                   {"fps", 10},                  {"in_point_s", 0},         {"out_point_s", out_point_s}};
    p["docs"] = {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"},
                                     {"size_bytes", static_cast<long long>(fs::file_size(video))}}}}}};
    p["urls"] = {{"uploads/a1.mp4", standin.serve_file("a1.mp4", video)}};
    EngineRunOptions opts;
    opts.stdin_text = json::dumps(job_request(p, {{"output_dir", (dir / "out").string()},
                                                  {"work_root", (dir / "work").string()}})) + "\n";
    opts.env = {{"KOVTAN_ENGINE_DEV_VERIFY_KEY", dev_verify_key_b64()}, {"KOVTAN_MODELS_DIR", cutout_models_dir()}};
    opts.timeout_s = 60;
    const EngineRun out = run_engine({"cutout"}, opts);
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    const Json last = out.events().back();
    EXPECT_EQ(last["code"], "disk_full") << last;
    EXPECT_EQ(last["message"].get<std::string>().rfind("Not enough free space on your disk: this cutout needs about ", 0),
              0u)
        << last;
    EXPECT_EQ(standin.media_gets("a1.mp4"), 0) << "refused before the source is fetched";
    EXPECT_TRUE(standin.requests_to(kTicket + "cutout-complete").empty());
    EXPECT_FALSE(fs::exists(dir / "out" / "res-1.webm"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovtan::testing
