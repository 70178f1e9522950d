// Stored LUTs as a clip effect, whatever their storage key is called.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "support/capsule_factory.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;

class StoredLut : public RenderJobHarness {};

TEST_F(StoredLut, AStoredLutIsAppliedWhateverItsKeyIsCalled) {
  // Every colour becomes pure red.
  std::string cube = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i) cube += "1.0 0.0 0.0\n";
  for (const std::string key : {"luts/warm.lut", "luts/warm", "luts/warm.cube"}) {
    SCOPED_TRACE(key);
    ServiceStandin service;
    service.script(kTicket + "heartbeat", {Reply(200)});
    const std::string media = media_fixture("testsrc2_2s_320x240_30.mp4");
    Json timeline = one_clip_timeline(1.0);
    timeline["tracks"][0]["clips"][0]["effects"] = {{{"kind", "lut"}, {"lut_key", key}, {"intensity", 1.0}}};
    Json p = base_payload("render", service.base_url());
    p["timeline"] = timeline;
    p["docs"] = asset_docs(static_cast<long long>(fs::file_size(media)));
    p["urls"] = {{"uploads/a1.mp4", service.serve_file("a1.mp4", media)}, {key, service.serve_bytes("lut", cube)}};

    EngineRun out = run(request(p));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const std::vector<int> rgb = first_frame_rgb(output_.string());
    EXPECT_GT(rgb[0], 200);
    EXPECT_LT(rgb[1], 40);
    EXPECT_LT(rgb[2], 40);
  }
}

}  // namespace
}  // namespace kovtan::testing
