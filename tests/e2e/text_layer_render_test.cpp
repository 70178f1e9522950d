// Text layers in a real render: the engine, a sealed capsule, the loopback service and real ffmpeg over the
// 2 s test picture. A plain title fades in at the centre and a karaoke word sweeps yellow below it; other
// renders name font families that the service hands out once, trickles for ever, or is still sending when
// the ticket ends.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/test_paths.h"
#include "support/video_frames.h"
#include "support/word_ink.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 320;
constexpr int kH = 240;
const std::string kFontPath = "/google/fonts/main/ofl/testfamily/TestFamily-Regular.ttf";

Json text_clip(const std::string& id, double start_s, double length_s, Json generator, Json keyframes = nullptr) {
  Json c = {{"id", id},           {"source_kind", "text"},         {"in_point_s", 0.0},
            {"out_point_s", length_s}, {"timeline_start_s", start_s}, {"generator", std::move(generator)}};
  if (!keyframes.is_null()) c["keyframes"] = std::move(keyframes);
  return c;
}

Json text_timeline(const Json& title_family) {
  Json title = {{"content", "HELLO"}, {"font_size_px", 64}, {"animation_in", "fade"}};
  if (!title_family.is_null()) title["font_family"] = title_family;
  Json karaoke = {{"words", Json::array({{{"text", "SING"}}})},
                  {"font_size_px", 48},
                  {"word_animation", "karaoke_fill"},
                  {"word_animation_duration_s", 1.0}};
  Json tracks = Json::array(
      {{{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", Json::array({clip_at(1, 0.0, 2.0)})}},
       {{"id", "titles"}, {"kind", "overlay"}, {"index", 1},
        {"clips", Json::array({text_clip("title", 0.0, 2.0, title)})}},
       {{"id", "lyrics"}, {"kind", "overlay"}, {"index", 2},
        {"clips", Json::array({text_clip("sing", 0.5, 1.5, karaoke, Json::array({{{"t", 0}, {"y", 0.6}}}))})}}});
  return {{"_id", "tl_text"}, {"width", kW}, {"height", kH}, {"fps", 30}, {"tracks", tracks}};
}

// A 2 s grey picture at 640x360 and 25 fps with a tone, and the base track that shows it as asset "grey".
std::string grey_640x360() {
  return custom_media_fixture(
      "grey_2s_640x360_25_tone.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=640x360:r=25:d=2", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

Json grey_base_track() {
  return {{"id", "base"}, {"kind", "video"}, {"index", 0},
          {"clips", Json::array({{{"id", "g"}, {"source_asset_id", "grey"}, {"in_point_s", 0.0}, {"out_point_s", 2.0},
                                  {"timeline_start_s", 0.0}}})}};
}

struct Rgb {
  int r, g, b;
};

Rgb at(const std::vector<unsigned char>& f, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * kW + x) * 3;
  return {f[i], f[i + 1], f[i + 2]};
}

bool whitish(Rgb p) { return std::min({p.r, p.g, p.b}) > 225; }
bool yellowish(Rgb p) { return p.r > 200 && p.g > 160 && p.g < 240 && p.b < 90; }

// Pixels of rows [y0, y1) that are `kind` in the render but not in the base picture.
struct Found {
  int count = 0;
  double mean_x = 0, mean_y = 0;
  int min_x = kW, max_x = -1;
};

Found new_pixels(const std::vector<unsigned char>& out, const std::vector<unsigned char>& base, int y0, int y1,
                 bool (*kind)(Rgb)) {
  Found f;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < kW; ++x) {
      if (!kind(at(out, x, y)) || kind(at(base, x, y))) continue;
      ++f.count;
      f.mean_x += x;
      f.mean_y += y;
      f.min_x = std::min(f.min_x, x);
      f.max_x = std::max(f.max_x, x);
    }
  }
  if (f.count > 0) {
    f.mean_x /= f.count;
    f.mean_y /= f.count;
  }
  return f;
}

// The mean absolute difference of two frames' bytes.
double mean_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  EXPECT_EQ(a.size(), b.size());
  double diff = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) diff += std::abs(int(a[i]) - int(b[i]));
  return a.empty() ? 0.0 : diff / static_cast<double>(a.size());
}

class TextLayerRender : public RenderJobHarness {
 protected:
  EngineRun render(const Json& timeline, std::map<std::string, std::string> env = {}, double timeout_s = 180) {
    return render_payload(payload_with_media(timeline), std::move(env), timeout_s);
  }

  EngineRun render_payload(const Json& payload, std::map<std::string, std::string> env = {}, double timeout_s = 180) {
    EngineRunOptions opts;
    opts.wrapper = wrapper_;
    opts.stdin_text = json::dumps(request(payload)) + "\n";
    opts.env = std::move(env);
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    opts.timeout_s = timeout_s;
    return run_engine({"render"}, opts);
  }

  // A fonts folder with this build's style fonts and a family index, by default of one family, "Test Family".
  std::vector<std::string> wrapper_;  // the command the engine is started through, if any

  fs::path family_fonts_dir(
      const std::string& index = R"({"testfamily": {"name": "Test Family", "files": ["TestFamily-Regular.ttf"]}})") {
    const fs::path dir = copied_fonts_dir();
    std::ofstream(dir / "google_fonts_index.json") << index;
    return dir;
  }

  // A fonts folder with this build's fonts but `left_out`.
  fs::path copied_fonts_dir(const std::string& left_out = "") {
    const fs::path dir = dir_ / "fonts";
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(fs::path(kovtan::testing::binary_dir()) / "bin" / "fonts")) {
      if (!e.is_regular_file() || e.path().filename() == left_out) continue;
      fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    return dir;
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(TextLayerRender, FadedTitleAndKaraokeWordOverTheBase) {
  EngineRun out = render(text_timeline(nullptr));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.events().back()["event"], "done");
  EXPECT_EQ(probe(output_.string()).frames, 60);
  const std::string source = media_fixture("testsrc2_2s_320x240_30.mp4");

  // t = 0: the title is faded out and the karaoke layer has not begun: the base as it was.
  const auto first = video_frame_rgb(output_.string(), 0);
  const auto base_first = video_frame_rgb(source, 0);
  ASSERT_EQ(first.size(), static_cast<size_t>(kW * kH * 3));
  double diff = 0;
  for (size_t i = 0; i < first.size(); ++i) diff += std::abs(int(first[i]) - int(base_first[i]));
  EXPECT_LT(diff / first.size(), 4.0);

  // t = 1.0: the title is in, white about the centre; the word below is half swept, yellow on its left.
  const auto frame = video_frame_rgb(output_.string(), 30);
  const auto base = video_frame_rgb(source, 30);
  const Found title = new_pixels(frame, base, 80, 160, whitish);
  EXPECT_GT(title.count, 400);
  EXPECT_NEAR(title.mean_x, kW / 2.0, 20);
  EXPECT_NEAR(title.mean_y, kH / 2.0, 20);
  const Found yellow = new_pixels(frame, base, 165, 225, yellowish);
  const Found white = new_pixels(frame, base, 165, 225, whitish);
  EXPECT_GT(yellow.count, 60);
  EXPECT_GT(white.count, 60);
  EXPECT_LT(yellow.mean_x, white.mean_x - 15);
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(TextLayerRender, ANamedFamilyIsFetchedOnceAndDrawsTheTitle) {
  EngineRun plain = render(text_timeline(nullptr));
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const std::string source = media_fixture("testsrc2_2s_320x240_30.mp4");
  const auto base = video_frame_rgb(source, 45);
  const Found inter = new_pixels(video_frame_rgb(output_.string(), 45), base, 80, 160, whitish);
  fs::remove(output_);

  // The family's file is a condensed face: the same title comes out much narrower.
  const std::string condensed = read_file(fs::path(kovtan::testing::binary_dir()) / "bin" / "fonts" / "BebasNeue-Regular.ttf");
  ASSERT_GT(condensed.size(), 1000u);
  standin_.script(kFontPath, {Reply(200, condensed, "font/ttf")});
  const fs::path fonts = family_fonts_dir();
  EngineRun named = render(text_timeline("Test Family"),
                           {{"KOVTAN_FONTS_DIR", fonts.string()}, {"KOVTAN_FONT_RAW_BASE", standin_.base_url()}});
  ASSERT_EQ(named.exit_code, 0) << named.out << named.err;
  EXPECT_EQ(standin_.requests_to(kFontPath).size(), 1u) << "one fetch serves every frame";
  EXPECT_EQ(read_file(fonts / "_cache" / "testfamily" / "TestFamily-Regular.ttf"), condensed);
  const Found family = new_pixels(video_frame_rgb(output_.string(), 45), base, 80, 160, whitish);
  ASSERT_GT(inter.count, 200);
  ASSERT_GT(family.count, 100);
  EXPECT_LT(family.max_x - family.min_x, 0.8 * (inter.max_x - inter.min_x));
  EXPECT_NEAR((family.min_x + family.max_x) / 2.0, kW / 2.0, 20);
}

// A typographer's checks on a real render at 640x360 over grey: the words of "The cat on a mat" stand on one
// baseline, a cyan glow around a white outline lightens the grey towards cyan, and a title that fades out
// by its end time is gone on the frame at that time.
TEST_F(TextLayerRender, WordsShareABaselineTheGlowLightensAndAFadedTitleIsGoneAtItsEnd) {
  constexpr int w = 640, h = 360;
  const std::string grey = grey_640x360();
  Json words = Json::array();
  for (const char* t : {"The", "cat", "on", "a", "mat"}) words.push_back({{"text", t}});
  auto track = [](const std::string& id, int index, Json clip) {
    return Json{{"id", id}, {"kind", "overlay"}, {"index", index}, {"clips", Json::array({std::move(clip)})}};
  };
  auto at = [](double x, double y) { return Json::array({{{"t", 0}, {"x", x}, {"y", y}}}); };
  Json tracks = Json::array(
      {grey_base_track(),
       track("caption", 1, text_clip("words", 0.0, 2.0, {{"words", words}}, at(0.0, -0.55))),
       track("glow", 2, text_clip("glow", 0.0, 2.0,
                                  {{"content", "GLOW"}, {"color", "#00FFFF"}, {"outline_color", "#FFFFFF"}, {"glow", true}},
                                  at(0.5, 0.5))),
       track("title", 3, text_clip("fade", 0.4, 0.8, {{"content", "FADE"}, {"font_size_px", 36}, {"animation_out", "fade"}},
                                   at(0.0, 0.0)))});
  Json p = payload();
  p["timeline"] = {{"_id", "tl_type"}, {"width", w}, {"height", h}, {"fps", 25}, {"tracks", tracks}};
  add_served_video(p, "grey", grey);
  const EngineRun out = run(request(p));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.events().back()["event"], "done");

  auto px = [&](const std::vector<unsigned char>& f, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return std::array<int, 3>{f[i], f[i + 1], f[i + 2]};
  };
  auto inked = [&](const std::vector<unsigned char>& f, int x, int y, int by) {
    const auto p = px(f, x, y);
    return std::abs(p[0] - 128) > by || std::abs(p[1] - 128) > by || std::abs(p[2] - 128) > by;
  };
  const std::vector<unsigned char> frame = video_frame_rgb(output_.string(), 10);
  ASSERT_EQ(frame.size(), static_cast<size_t>(w * h * 3));

  // The words of the sentence in the top band, and the lowest inked row of each.
  cv::Mat sentence(130, w, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < sentence.rows; ++y) {
    for (int x = 0; x < w; ++x) sentence.at<unsigned char>(y, x) = inked(frame, x, y + 20, 60) ? 255 : 0;
  }
  const std::vector<int> bottoms = word_bottoms(sentence, 5);
  ASSERT_EQ(bottoms.size(), 5u);
  EXPECT_LE(spread(bottoms), 1) << ::testing::PrintToString(bottoms);

  // Left of the glowing word on its middle row: the first white pixel is the outline; one pixel further
  // left, the halo has lifted the grey towards cyan.
  const int row = h / 2 + h / 4;
  int outline = -1;
  for (int x = w / 2; x < w && outline < 0; ++x) {
    const auto p = px(frame, x, row);
    if (std::min({p[0], p[1], p[2]}) > 225) outline = x;
  }
  ASSERT_GT(outline, w / 2 + 1);
  const auto halo = px(frame, outline - 1, row);
  EXPECT_GT(halo[1], 128 + 40) << halo[0] << "," << halo[1] << "," << halo[2];
  EXPECT_GT(halo[2], 128 + 40);
  EXPECT_LT(halo[0] + 30, halo[1]);

  // The title (0.4 s to 1.2 s, fading out) still shows faintly at frame 29 and is gone at frame 30.
  auto title_ink = [&](int index) {
    const std::vector<unsigned char> f = video_frame_rgb(output_.string(), index);
    int n = 0;
    for (int y = 150; y < 210; ++y) {
      for (int x = 240; x < 400; ++x) n += inked(f, x, y, 10);
    }
    return n;
  };
  EXPECT_GT(title_ink(29), 100);
  EXPECT_EQ(title_ink(30), 0);
}

// A typed title from 0.53 s to 1.73 s on a 30 fps timeline, rendered by the engine once through the filter
// graph and once through the frame loop (a keyframe easing the filter graph lacks sends the layer there):
// both show it from frame 16 through frame 51 and the same letters on every frame in between.
TEST_F(TextLayerRender, ATitleStartingBetweenFramesIsTypedAlikeOnBothCompositors) {
  constexpr int w = 640, h = 360;
  const std::string grey = grey_640x360();
  const Json typed = {{"content", "Typing on"}, {"font_size_px", 48}, {"animation_in", "typewriter"},
                      {"animation_in_duration_s", 1.0}};
  std::vector<std::vector<double>> inks;
  for (const char* ease : {"linear", "bounce"}) {
    SCOPED_TRACE(ease);
    const Json keyframes = Json::array({{{"t", 0}, {"x", 0}, {"y", 0}, {"ease", ease}}});
    Json tracks = Json::array({grey_base_track(),
                               {{"id", "title"}, {"kind", "overlay"}, {"index", 1},
                                {"clips", Json::array({text_clip("typed", 0.53, 1.2, typed, keyframes)})}}});
    Json p = payload();
    p["timeline"] = {{"_id", "tl_typed"}, {"width", w}, {"height", h}, {"fps", 30}, {"tracks", tracks}};
    add_served_video(p, "grey", grey);
    const EngineRun out = run(request(p));
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const auto frames = video_frames_rgb(output_.string(), w, h);
    ASSERT_EQ(frames.size(), 60u);
    std::vector<double> ink;
    for (const auto& f : frames) {
      double sum = 0;
      for (int y = h / 4; y < 3 * h / 4; ++y) {
        for (int x = 0; x < w; ++x) {
          const unsigned char* px = &f[(static_cast<size_t>(y) * w + x) * 3];
          const double d = std::abs(0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2] - 128.0);
          if (d > 3) sum += d;
        }
      }
      ink.push_back(sum);
    }
    inks.push_back(std::move(ink));
    fs::remove(output_);
  }
  for (int k = 0; k < 60; ++k) {
    const double graph = inks[0][k], frame = inks[1][k];
    if (k < 16 || k > 51) {
      EXPECT_EQ(graph, 0) << "frame " << k;
      EXPECT_EQ(frame, 0) << "frame " << k;
    } else {
      EXPECT_GT(frame, 0) << "frame " << k;
      EXPECT_NEAR(graph, frame, 0.02 * frame) << "frame " << k;
    }
  }
}

// "Hi 🎉" over grey: the popper in colour right of the word, as high as the emoji font draws it at the
// text's 64 px; and with a fonts folder that has no emoji font, nothing at all where it would stand: the
// word's font leaves its box out.
TEST_F(TextLayerRender, EmojiDrawInColourAndWithoutAnEmojiFontLeaveNoBox) {
  constexpr int w = 640, h = 360;
  const std::string grey = grey_640x360();
  Json tracks = Json::array(
      {grey_base_track(),
       {{"id", "title"}, {"kind", "overlay"}, {"index", 1},
        {"clips", Json::array({text_clip("hi", 0.0, 2.0, {{"content", "Hi \U0001F389"}, {"font_size_px", 64}})})}}});
  const Json timeline = {{"_id", "tl_emoji"}, {"width", w}, {"height", h}, {"fps", 25}, {"tracks", tracks}};
  const Json payload = payload_with_sources(timeline, {{"grey", grey}});

  // Where a frame (RGB) has strongly coloured pixels, and pixels that differ from the grey at all.
  struct Seen {
    cv::Rect colour, ink;
    int colour_pixels = 0;
  };
  auto look = [&](const std::vector<unsigned char>& f) {
    cv::Mat colour(h, w, CV_8UC1, cv::Scalar(0)), ink(h, w, CV_8UC1, cv::Scalar(0));
    Seen seen;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned char* p = &f[(static_cast<size_t>(y) * w + x) * 3];
        if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 100) colour.at<unsigned char>(y, x) = 255;
        if (std::max({std::abs(p[0] - 128), std::abs(p[1] - 128), std::abs(p[2] - 128)}) > 20) ink.at<unsigned char>(y, x) = 255;
      }
    }
    seen.colour = cv::boundingRect(colour);
    seen.ink = cv::boundingRect(ink);
    seen.colour_pixels = cv::countNonZero(colour);
    return seen;
  };

  EngineRun out = render_payload(payload);
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const Seen with = look(video_frame_rgb(output_.string(), 10));
  EXPECT_GT(with.colour_pixels, 1500);
  EXPECT_NEAR(with.colour.height, 71, 4) << "the popper's ink at 64 px";
  EXPECT_NEAR(with.colour.width, 68, 4);
  EXPECT_GT(with.colour.x, with.ink.x + with.ink.width / 3) << "right of the word";
  fs::remove(output_);

  out = render_payload(payload, {{"KOVTAN_FONTS_DIR", copied_fonts_dir("NotoColorEmoji.ttf").string()}});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const Seen without = look(video_frame_rgb(output_.string(), 10));
  EXPECT_EQ(without.colour_pixels, 0);
  ASSERT_GT(without.ink.width, 40) << "the word is drawn";
  EXPECT_LT(without.ink.width, with.ink.width - 60) << "and nothing after it: no box";
  EXPECT_LT(without.ink.x + without.ink.width, with.colour.x) << "nothing where the emoji would stand";
}

// A folder of the download cache that is a link to a folder elsewhere, the cache itself or a family's, is
// refused: nothing is fetched or written through it, and the title is drawn in its style font.
TEST_F(TextLayerRender, ACacheFolderThatIsALinkIsNeverWrittenThrough) {
  EngineRun plain = render(text_timeline(nullptr));
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const auto plain_frame = video_frame_rgb(output_.string(), 45);
  fs::remove(output_);

  const std::string font = read_file(fs::path(kovtan::testing::binary_dir()) / "bin" / "fonts" / "BebasNeue-Regular.ttf");
  standin_.script(kFontPath, {Reply(200, font, "font/ttf")});
  for (const fs::path& link : {fs::path("_cache") / "testfamily", fs::path("_cache")}) {
    SCOPED_TRACE(link.string());
    const fs::path fonts = family_fonts_dir();
    fs::remove_all(fonts / "_cache");
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directories((fonts / link).parent_path());
    fs::create_directory_symlink(elsewhere, fonts / link);
    EngineRun out = render(text_timeline("Test Family"),
                           {{"KOVTAN_FONTS_DIR", fonts.string()}, {"KOVTAN_FONT_RAW_BASE", standin_.base_url()}});
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(standin_.requests_to(kFontPath).empty());
    EXPECT_EQ(mean_difference(video_frame_rgb(output_.string(), 45), plain_frame), 0.0) << "the style font draws";
    fs::remove(output_);
  }
}

// A family's file in the cache cut to half its bytes is not a font to draw with: it is discarded and
// fetched again, and the family's face draws the title in this job and the next.
TEST_F(TextLayerRender, ACachedFamilyFontCutShortIsFetchedAgainAndDrawsTheTitle) {
  const std::string source = media_fixture("testsrc2_2s_320x240_30.mp4");
  const auto base = video_frame_rgb(source, 45);
  // FreeType opens this face's first half and finds no outline in it for any letter of the title.
  const std::string face = read_file(fs::path(kovtan::testing::binary_dir()) / "bin" / "fonts" / "Anton-Regular.ttf");
  standin_.script(kFontPath, {Reply(200, face, "font/ttf")});
  const fs::path fonts = family_fonts_dir();
  const fs::path cached = fonts / "_cache" / "testfamily" / "TestFamily-Regular.ttf";
  fs::create_directories(cached.parent_path());
  std::ofstream(cached, std::ios::binary) << face.substr(0, face.size() / 2);
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE("job " + std::to_string(job));
    EngineRun out = render(text_timeline("Test Family"),
                           {{"KOVTAN_FONTS_DIR", fonts.string()}, {"KOVTAN_FONT_RAW_BASE", standin_.base_url()}});
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    EXPECT_EQ(standin_.requests_to(kFontPath).size(), 1u) << "fetched again once, then taken from the cache";
    EXPECT_EQ(out.err.find("the cached font " + cached.string() + " is damaged") != std::string::npos, job == 0)
        << out.err;
    EXPECT_EQ(read_file(cached), face);
    const Found title = new_pixels(video_frame_rgb(output_.string(), 45), base, 80, 160, whitish);
    EXPECT_GT(title.count, 100) << "the title is drawn";
    fs::remove(output_);
  }
}

// A WOFF of 1 MB whose one table inflates to a gigabyte, served as the family's file, and a 3 GiB file where
// the cache keeps it: the first is refused by the sizes it declares before anything inflates it, the second
// by its size before it is read (it is discarded and fetched again). Before, each took the job more than a
// gigabyte of memory; now the engine's peak stays that of an ordinary title.
TEST_F(TextLayerRender, FontsThatWouldFillTheMemoryAreNeitherInflatedNorRead) {
  const fs::path bomb = fs::path(kovtan::testing::binary_dir()) / "fixtures" / "inflates_to_1gib.woff";
  if (!fs::exists(bomb)) {
    fs::create_directories(bomb.parent_path());
    const char* script = R"(
import struct, sys, zlib
z = zlib.compressobj(9)
chunk = bytes(64 << 20)
data = b"".join(z.compress(chunk) for _ in range(16)) + z.flush()
data += bytes(-len(data) % 4)
size = 1 << 30
head = struct.pack(">4sIIHHIHHIIIII", b"wOFF", 0x00010000, 44 + 20 + len(data), 1, 0, 12 + 16 + size, 1, 0, 0, 0, 0, 0, 0)
entry = struct.pack(">4sIIII", b"glyf", 64, len(data), size, 0)
open(sys.argv[1] + ".tmp", "wb").write(head + entry + data)
)";
    ASSERT_EQ(process::run({"/usr/bin/python3", "-c", script, bomb.string()}, 120).returncode, 0);
    fs::rename(bomb.string() + ".tmp", bomb);
  }
  const std::string source = media_fixture("testsrc2_2s_320x240_30.mp4");
  const auto base = video_frame_rgb(source, 45);
  const std::string face = read_file(fs::path(kovtan::testing::binary_dir()) / "bin" / "fonts" / "Anton-Regular.ttf");
  wrapper_ = {"/usr/bin/time", "-f", "peak_rss_kb=%M", "--"};
  const struct {
    const char* what;
    std::string served;
    bool huge_cached_file;
    bool family_kept;  // the served face ends in the cache
  } cases[] = {
      {"a WOFF that inflates to a gigabyte", read_file(bomb), false, false},
      {"a 3 GiB file in the cache", face, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path fonts = family_fonts_dir();
    fs::remove_all(fonts / "_cache");
    const fs::path cached = fonts / "_cache" / "testfamily" / "TestFamily-Regular.ttf";
    if (c.huge_cached_file) {
      fs::create_directories(cached.parent_path());
      std::ofstream(cached, std::ios::binary) << face;  // a real font's head, then nothing for 3 GiB
      fs::resize_file(cached, 3ULL << 30);
    }
    standin_.script(kFontPath, {Reply(200, c.served, "font/ttf")});
    const EngineRun out = render(text_timeline("Test Family"),
                                 {{"KOVTAN_FONTS_DIR", fonts.string()}, {"KOVTAN_FONT_RAW_BASE", standin_.base_url()}});
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    const std::size_t at = out.err.rfind("peak_rss_kb=");
    ASSERT_NE(at, std::string::npos) << out.err;
    EXPECT_LT(std::stoll(out.err.substr(at + 12)), 700LL * 1024) << "kB at the engine's peak";
    EXPECT_EQ(fs::exists(cached) ? read_file(cached) == face : false, c.family_kept);
    const Found title = new_pixels(video_frame_rgb(output_.string(), 45), base, 80, 160, whitish);
    EXPECT_GT(title.count, 100) << "the title is drawn";
    fs::remove(output_);
  }
}

// A family index that is a pipe no one writes to, or a file of 3 GiB (a real index's start, then nothing), is
// not read: the job neither waits on the pipe for ever nor holds the file, every family is absent with a
// warning, nothing is fetched, and the style font draws the title as it does with no index at all.
TEST_F(TextLayerRender, AFamilyIndexThatIsAPipeOrHugeIsNotReadAndTheStyleFontDraws) {
  EngineRun plain = render(text_timeline(nullptr));
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const auto plain_frame = video_frame_rgb(output_.string(), 45);
  fs::remove(output_);
  const std::string face = read_file(fs::path(kovtan::testing::binary_dir()) / "bin" / "fonts" / "Anton-Regular.ttf");
  standin_.script(kFontPath, {Reply(200, face, "font/ttf")});
  wrapper_ = {"/usr/bin/time", "-f", "peak_rss_kb=%M", "--"};
  const struct {
    const char* what;
    bool pipe;
  } cases[] = {{"a pipe", true}, {"a 3 GiB file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path fonts = family_fonts_dir();
    const fs::path index = fonts / "google_fonts_index.json";
    if (c.pipe) {
      fs::remove(index);
      ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
    } else {
      fs::resize_file(index, 3ULL << 30);
    }
    const EngineRun out = render(text_timeline("Test Family"),
                                 {{"KOVTAN_FONTS_DIR", fonts.string()}, {"KOVTAN_FONT_RAW_BASE", standin_.base_url()}},
                                 120);
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    EXPECT_NE(out.err.find("the font index " + index.string() + " is not a regular file of at most 8 MiB"),
              std::string::npos)
        << out.err;
    const std::size_t at = out.err.rfind("peak_rss_kb=");
    ASSERT_NE(at, std::string::npos) << out.err;
    EXPECT_LT(std::stoll(out.err.substr(at + 12)), 700LL * 1024) << "kB at the engine's peak";
    EXPECT_TRUE(standin_.requests_to(kFontPath).empty());
    EXPECT_EQ(mean_difference(video_frame_rgb(output_.string(), 45), plain_frame), 0.0) << "the style font draws";
    fs::remove(index);
    fs::remove(output_);
  }
}

// Text that could never fit the drawable width is refused by its length before it is shaped: shaping a line
// takes more than its length in time, and 2.1 million characters would take hours.
TEST_F(TextLayerRender, TextFarTooLongToDrawIsRefusedBeforeItIsShaped) {
  std::string long_text;
  for (int i = 0; i < 2'100'000; ++i) long_text += "abcdefghij"[i % 10];
  Json many_words = Json::array();
  for (int i = 0; i < 200'000; ++i) many_words.push_back({{"text", "a"}});
  struct Case {
    const char* what;
    Json generator;
    std::string message;
  } cases[] = {
      {"plain content", {{"content", long_text}, {"font_size_px", 64}}, "A text layer's content is too large to draw"},
      {"plain content in small type", {{"content", long_text.substr(0, 70'000)}, {"font_size_px", 4}},
       "A text layer's content is too large to draw"},
      {"one long word", {{"words", Json::array({{{"text", long_text}}})}, {"font_size_px", 48}},
       "A text layer's words is too large to draw"},
      {"many words", {{"words", many_words}, {"font_size_px", 48}}, "A text layer's words is too large to draw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json tl = text_timeline(nullptr);
    tl["tracks"][1]["clips"][0]["generator"] = c.generator;
    tl["tracks"].erase(2);
    EngineRun out = render(tl, {}, 90);
    EXPECT_EQ(out.exit_code, 1) << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    const Json last = out.events().back();
    EXPECT_EQ(last["code"], "render_failed");
    EXPECT_NE(last["message"].get<std::string>().find(c.message), std::string::npos) << last["message"];
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(work_folders().empty());
  }
}

// A peer that keeps a family's file trickling in (2 bytes a second, for ever) holds the drawing thread no
// longer than the download's time-out: the family is given up and the title drawn in its style font.
TEST_F(TextLayerRender, ATricklingFamilyDownloadIsGivenUpAndTheStyleFontDrawsTheTitle) {
  EngineRun plain = render(text_timeline(nullptr));
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const auto plain_frame = video_frame_rgb(output_.string(), 45);
  fs::remove(output_);

  const std::string font = read_file(fs::path(kovtan::testing::binary_dir()) / "bin" / "fonts" / "BebasNeue-Regular.ttf");
  standin_.script(kFontPath, {Reply(200, font, "font/ttf").trickled(2)});
  const fs::path fonts = family_fonts_dir();
  EngineRun named = render(text_timeline("Test Family"),
                           {{"KOVTAN_FONTS_DIR", fonts.string()}, {"KOVTAN_FONT_RAW_BASE", standin_.base_url()}});
  ASSERT_EQ(named.exit_code, 0) << named.out << named.err;
  EXPECT_EQ(named.events().back()["event"], "done");
  EXPECT_EQ(standin_.requests_to(kFontPath).size(), 1u);
  EXPECT_FALSE(fs::exists(fonts / "_cache" / "testfamily" / "TestFamily-Regular.ttf"));
  EXPECT_LT(mean_difference(video_frame_rgb(output_.string(), 45), plain_frame), 1.0)
      << "the same title as without a family";
}

// Four layers name four families whose files all trickle. The ticket ends while the drawing thread waits
// for one of them: that download stops, no later family is asked for, and the job ends aborted at once.
TEST_F(TextLayerRender, AnEndedTicketStopsAFamilyDownloadUnderWay) {
  std::string index = "{";
  Json clips = Json::array();
  std::vector<std::string> font_paths;
  for (int i = 0; i < 4; ++i) {
    const std::string letter(1, static_cast<char>('a' + i));
    const std::string file = "Family" + letter + "-Regular.ttf";
    index += (i ? ", " : "") + std::string("\"family") + letter + "\": {\"name\": \"Family " + letter +
             "\", \"files\": [\"" + file + "\"]}";
    font_paths.push_back("/google/fonts/main/ofl/family" + letter + "/" + file);
    standin_.script(font_paths.back(), {Reply(200, std::string(4096, 'x'), "font/ttf").trickled(2)});
    clips.push_back(text_clip("title" + letter, 0.5 * i, 0.5,
                              {{"content", "HELLO"}, {"font_size_px", 48}, {"font_family", "Family " + letter}}));
  }
  const fs::path fonts = family_fonts_dir(index + "}");
  auto font_requests = [&] {
    std::size_t n = 0;
    for (const auto& path : font_paths) n += standin_.requests_to(path).size();
    return n;
  };
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  std::size_t fonts_asked_when_ended = 0;
  standin_.handle(kTicket + "heartbeat", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    if (!ended_at && font_requests() == 0) return Reply(200);
    if (!ended_at) {
      ended_at = std::chrono::steady_clock::now();
      fonts_asked_when_ended = font_requests();
    }
    return Reply(410);
  });

  Json tl = text_timeline(nullptr);
  tl["tracks"] = Json::array({tl["tracks"][0], {{"id", "titles"}, {"kind", "overlay"}, {"index", 1}, {"clips", clips}}});
  Json p = payload_with_media(tl);
  p["heartbeat_interval_s"] = 5;
  EngineRunOptions opts;
  opts.stdin_text = json::dumps(request(p)) + "\n";
  opts.env = {{"KOVTAN_ENGINE_DEV_VERIFY_KEY", dev_verify_key_b64()},
              {"KOVTAN_FONTS_DIR", fonts.string()},
              {"KOVTAN_FONT_RAW_BASE", standin_.base_url()}};
  opts.timeout_s = 60;
  EngineRun out = run_engine({"render"}, opts);
  const auto exited_at = std::chrono::steady_clock::now();

  EXPECT_EQ(out.exit_code, 3) << out.out << out.err;
  ASSERT_FALSE(out.events().empty()) << out.err;
  EXPECT_EQ(out.events().back(),
            (Json{{"event", "error"}, {"code", "aborted"}, {"message", "This render was cancelled or has expired"}}));
  std::lock_guard lock(mu);
  ASSERT_TRUE(ended_at) << "the ticket ended before any family was asked for";
  EXPECT_EQ(font_requests(), fonts_asked_when_ended) << "no family is asked for once the job is aborted";
  EXPECT_LT(std::chrono::duration<double>(exited_at - *ended_at).count(), 2.0) << "aborted within 2 s";
  EXPECT_TRUE(standin_.requests_to(kTicket + "complete").empty());
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_TRUE(work_folders().empty());
}

}  // namespace
}  // namespace kovtan::testing
