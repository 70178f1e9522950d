// Media whose contents try to make the render open what the job never named, and timelines too long for
// one command line: the real engine against the loopback stand-in.
#include <gtest/gtest.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/capsule_factory.h"
#include "support/fake_tools.h"
#include "support/file_bytes.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;

class SourceGuard : public RenderJobHarness {};

TEST_F(SourceGuard, AMediumThatPointsAtOtherFilesIsRefusedAndTheirPictureIsNeverRead) {
  // A private red picture on this computer that no request names.
  const std::string secret = custom_media_fixture(
      "private_red.ts", {"-f", "lavfi", "-i", "color=red:s=320x240:d=2:r=30", "-c:v", "libx264", "-f", "mpegts"});
  struct Case {
    const char* what;
    std::string contents;
    std::string format;
  } cases[] = {
      {"an HLS playlist",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + secret + "\n#EXT-X-ENDLIST\n", "hls"},
      {"a concat list", "ffconcat version 1.0\nfile '" + secret + "'\n", "concat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceStandin service;
    service.script(kTicket + "heartbeat", {Reply(200)});
    Json p = base_payload("render", service.base_url());
    p["timeline"] = one_clip_timeline(1.0);
    p["docs"] = asset_docs(static_cast<long long>(c.contents.size()));
    p["urls"] = {{"uploads/a1.mp4", service.serve_bytes("a1.mp4", c.contents)}};

    EngineRun out = run(request(p));

    const std::string message = "Clip 'c1' source is not a single media file: its format (" + c.format +
                                ") reads other files or addresses, which a render never opens. Export it as one "
                                "video, audio or image file and add that instead.";
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    EXPECT_EQ(out.events().back(), (Json{{"event", "error"}, {"code", "render_failed"}, {"message", message}}));
    auto fails = service.requests_to(kTicket + "fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].json(), (Json{{"error", message}}));
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(work_folders().empty());
  }
}

TEST_F(SourceGuard, ATimelineOfHundredsOfShortClipsRendersEveryFrameSlot) {
  // 500 clips of three frames each: the joining graph is far longer than one program argument may be.
  Json clips = Json::array();
  for (int i = 0; i < 500; ++i) clips.push_back(clip_at(i, i / 10.0, 0.1));
  EngineRun out = run(request(payload_with_media(timeline_of(clips))), 1800);

  ASSERT_EQ(out.exit_code, 0) << out.out << out.err.substr(0, 4000);
  EXPECT_EQ(out.events().back()["event"], "done");
  ProbeInfo info = probe(output_.string());
  EXPECT_EQ(info.frames, 1500);
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(SourceGuard, EachSourceFileIsCheckedAndDescribedByOneProbe) {
  // Clips alternate between a source with sound and one without, so the join also meets segments of both kinds.
  Json clips = Json::array();
  for (int i = 0; i < 6; ++i) clips.push_back(clip("c" + std::to_string(i), i % 2 ? "a2" : "a1", 0.0, 0.3, i * 0.3));
  const Json payload = payload_with_sources(timeline_of(clips), {{"a1", media_fixture("testsrc2_2s_320x240_30.mp4")},
                                                                 {"a2", media_fixture("red_1s_320x240.mp4")}});
  const std::string log = (dir_ / "children.log").string();
  EngineRun out;
  {
    FakeToolsOnPath fakes;
    ScopedEnv logged("FAKE_LOG", log);
    out = run(request(payload));
  }

  ASSERT_EQ(out.exit_code, 0) << out.out << out.err.substr(0, 4000);
  EXPECT_EQ(out.events().back()["event"], "done");
  EXPECT_EQ(probe(output_.string()).frames, 54);
  // Each ffprobe's input is its last argument: the two downloaded sources, once each; the segments the engine
  // wrote itself are never probed.
  std::multiset<std::string> folders;
  std::set<std::string> inputs;
  std::istringstream lines(read_whole_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ffprobe ", 0) != 0) continue;
    const fs::path input = line.substr(line.rfind(' ') + 1);
    inputs.insert(input.string());
    folders.insert(input.parent_path().filename().string());
  }
  EXPECT_EQ(folders, (std::multiset<std::string>{"media", "media"})) << read_whole_file(log);
  EXPECT_EQ(inputs.size(), 2u);
}

}  // namespace
}  // namespace kovtan::testing
