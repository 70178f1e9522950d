// Renders with layer tracks as the desktop application runs them: the real engine, a sealed capsule, the
// loopback service and real ffmpeg. A grey base with a tone, a PNG with alpha fading in at the top left and
// a half-strength red clip sliding in; read back frame by frame at known pixels.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

struct Asset {
  const char* id;
  std::string path;
  const char* kind;
  const char* content_type;
  const char* name;
};

std::vector<Asset> assets() {
  return {
      {"grey", custom_media_fixture("grey_4s_320x180_30_tone.mp4",
                                    {"-f", "lavfi", "-i", "color=c=0x808080:s=320x180:r=30:d=4", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}),
       "video", "video/mp4", "grey.mp4"},
      // A white 160x90 box in the middle of a transparent 320x180 picture.
      {"logo", custom_media_fixture("white_box_alpha_320x180.png",
                                    {"-f", "lavfi", "-i", "color=c=white:s=320x180:d=1", "-vf",
                                     "format=rgba,geq=r='255':g='255':b='255':a='if(between(X,80,239)*between(Y,45,134),255,0)'",
                                     "-frames:v", "1"}),
       "image", "image/png", "logo.png"},
      {"red", custom_media_fixture("red_2s_320x180_30.mp4",
                                   {"-f", "lavfi", "-i", "color=c=red:s=320x180:r=30:d=2", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p"}),
       "video", "video/mp4", "red.mp4"},
  };
}

Json keyframed_clip(const std::string& id, const std::string& asset, double out_s, double start_s, Json keyframes) {
  return {{"id", id}, {"source_asset_id", asset}, {"in_point_s", 0.0}, {"out_point_s", out_s},
          {"timeline_start_s", start_s}, {"keyframes", keyframes}};
}

Json layered_timeline(bool bounce) {
  Json image_kfs = Json::array({{{"t", 0}, {"x", -0.5}, {"y", -0.5}, {"scale", 0.5}, {"opacity", 0}},
                                {{"t", 1}, {"x", -0.5}, {"y", -0.5}, {"scale", 0.5}, {"opacity", 1}}});
  Json red_kfs = Json::array({{{"t", 0}, {"x", -1.5}, {"scale", 0.25}, {"opacity", 0.5}},
                              {{"t", 0.5}, {"x", 0.5}, {"scale", 0.25}, {"opacity", 0.5}, {"ease", "ease_out"}}});
  if (bounce) {
    // The same picture, but a curve the filter graph cannot write: the frame loop draws this render.
    Json last = red_kfs.back();
    last["t"] = 1.5;
    last["ease"] = "bounce";
    red_kfs.push_back(last);
  }
  Json tracks = Json::array(
      {{{"id", "base"}, {"kind", "video"}, {"index", 0},
        {"clips", Json::array({keyframed_clip("g", "grey", 4.0, 0.0, nullptr)})}},
       {{"id", "logo_track"}, {"kind", "overlay"}, {"index", 1},
        {"clips", Json::array({keyframed_clip("logo", "logo", 4.0, 0.0, image_kfs)})}},
       {{"id", "red_track"}, {"kind", "overlay"}, {"index", 2},
        {"clips", Json::array({keyframed_clip("slide", "red", 2.0, 1.0, red_kfs)})}}});
  for (auto& t : tracks) {
    for (auto& c : t["clips"]) {
      if (c["keyframes"].is_null()) c.erase("keyframes");
    }
  }
  return {{"_id", "tl_layers"}, {"width", 320}, {"height", 180}, {"fps", 30}, {"tracks", tracks}};
}

// The frame at `index` as 320x180 RGB bytes.
std::vector<unsigned char> frame_at(const std::string& path, int index) {
  auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-vf",
                         "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo",
                         "-pix_fmt", "rgb24", "-"},
                        120.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  return std::vector<unsigned char>(r.out.begin(), r.out.end());
}

struct Px {
  int x, y;
  int r, g, b;  // expected, each within 14
};

class OverlayRender : public RenderJobHarness {
 protected:
  Json layered_payload(Json timeline) {
    Json p = payload();
    p["timeline"] = std::move(timeline);
    Json docs = Json::object();
    for (const auto& a : assets()) {
      const std::string key = std::string("uploads/") + a.name;
      docs[a.id] = {{"_id", a.id}, {"kind", a.kind}, {"content_type", a.content_type}, {"storage_key", key},
                    {"stored_path", a.name}, {"size_bytes", static_cast<long long>(fs::file_size(a.path))}};
      p["urls"][key] = standin_.serve_file(a.name, a.path);
    }
    p["docs"] = {{"assets", docs}};
    return p;
  }
};

TEST_F(OverlayRender, ImageAndVideoLayersOverTheBase) {
  const int grey = 128, half_white = 191;
  struct Check {
    int frame;
    std::vector<Px> pixels;
  } checks[] = {
      // 0.5 s: the box at half strength in the top-left quarter, nothing else.
      {15, {{80, 45, half_white, half_white, half_white}, {10, 10, grey, grey, grey}, {240, 90, grey, grey, grey}}},
      // 1.25 s: the half-strength red box near the centre.
      {37, {{160, 90, 191, 64, 64}, {300, 170, grey, grey, grey}, {80, 45, 255, 255, 255}}},
      // 2.0 s: the red box has come to rest at x 0.5.
      {60, {{240, 90, 191, 64, 64}, {160, 90, grey, grey, grey}, {300, 170, grey, grey, grey}}},
  };
  for (bool bounce : {false, true}) {
    SCOPED_TRACE(bounce ? "frame by frame" : "filter graph");
    EngineRun out = run(request(layered_payload(layered_timeline(bounce))));
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    const ProbeInfo info = probe(output_.string());
    EXPECT_EQ(info.frames, 120);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 180);
    EXPECT_EQ(info.acodec, "aac");
    for (const auto& c : checks) {
      const auto rgb = frame_at(output_.string(), c.frame);
      ASSERT_EQ(rgb.size(), 320u * 180 * 3);
      for (const auto& p : c.pixels) {
        const size_t at = (static_cast<size_t>(p.y) * 320 + p.x) * 3;
        EXPECT_NEAR(rgb[at], p.r, 14) << "frame " << c.frame << " at " << p.x << "," << p.y;
        EXPECT_NEAR(rgb[at + 1], p.g, 14) << "frame " << c.frame << " at " << p.x << "," << p.y;
        EXPECT_NEAR(rgb[at + 2], p.b, 14) << "frame " << c.frame << " at " << p.x << "," << p.y;
      }
    }
    EXPECT_TRUE(work_folders().empty());
    fs::remove(output_);
  }
}

// Keyframes sampled densely along a path (a tracked motion gives such lists) draw the same picture as the
// path's two end keyframes: 2000 of them are more than ffmpeg's expressions can nest, so the layer is drawn
// frame by frame instead of failing the render.
TEST_F(OverlayRender, TwoThousandKeyframesOnAnImageLayerDrawWhatTwoDo) {
  auto logo_across = [](int n) {
    Json kfs = Json::array();
    for (int i = 0; i < n; ++i) {
      const double f = static_cast<double>(i) / (n - 1);
      kfs.push_back({{"t", 4.0 * f}, {"x", -0.5 + f}, {"y", -0.25}, {"scale", 0.5}});
    }
    Json tl = layered_timeline(false);
    tl["tracks"][1]["clips"][0]["keyframes"] = kfs;
    tl["tracks"].erase(2);
    return tl;
  };
  std::vector<std::vector<unsigned char>> frames[2];
  const int kFrames[] = {0, 37, 60, 119};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "two keyframes" : "2000 keyframes");
    EngineRun out = run(request(layered_payload(logo_across(pass == 0 ? 2 : 2000))));
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    EXPECT_EQ(probe(output_.string()).frames, 120);
    for (int f : kFrames) frames[pass].push_back(frame_at(output_.string(), f));
    fs::remove(output_);
  }
  for (size_t i = 0; i < std::size(kFrames); ++i) {
    SCOPED_TRACE("frame " + std::to_string(kFrames[i]));
    const auto& few = frames[0][i];
    const auto& dense = frames[1][i];
    ASSERT_EQ(few.size(), 320u * 180 * 3);
    ASSERT_EQ(dense.size(), few.size());
    // Where the white box stands: the mean column of its bright pixels, and how much differs at all.
    auto box_x = [](const std::vector<unsigned char>& rgb) {
      double sum = 0, n = 0;
      for (size_t p = 0; p < rgb.size(); p += 3) {
        if (rgb[p] > 200 && rgb[p + 1] > 200 && rgb[p + 2] > 200) sum += (p / 3) % 320, ++n;
      }
      return n > 0 ? sum / n : -1.0;
    };
    EXPECT_GT(box_x(few), 0) << "the box is on screen";
    EXPECT_NEAR(box_x(dense), box_x(few), 1.5);
    double diff = 0;
    for (size_t p = 0; p < few.size(); ++p) diff += std::abs(int(few[p]) - int(dense[p]));
    EXPECT_LT(diff / few.size(), 2.0);
  }
}

// Scene layers need an outside renderer this build never carries: refused before the base pass.
TEST_F(OverlayRender, AnUndrawableLayerIsRefusedBeforeAnythingIsEncoded) {
  Json tl = layered_timeline(false);
  tl["tracks"][2]["clips"] = Json::array({{{"id", "c1"}, {"source_kind", "react_scene"}, {"out_point_s", 1.0},
                                           {"timeline_start_s", 0.0}, {"generator", {{"component_id", "Intro"}}}}});
  EngineRun out = run(request(layered_payload(tl)));
  const std::string message =
      "Scene layers are not supported by this build of the engine — remove clip 'c1' to render this timeline on "
      "this computer";
  EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
  ASSERT_FALSE(out.events().empty()) << out.err;
  EXPECT_EQ(out.events().back(), (Json{{"event", "error"}, {"code", "render_failed"}, {"message", message}}));
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_TRUE(work_folders().empty());
}

}  // namespace
}  // namespace kovtan::testing
