// The kinds of media people actually have, rendered by the real engine against the loopback service: phone
// clips whose sound stops early, anamorphic camera files, GIFs and transparent PNGs, and what a failure
// says. Every figure is read back from the delivered file or from what the service was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pycompat.h"
#include "support/audio_measure.h"
#include "support/job_events.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/video_frames.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

// A 4 s 320x240 picture whose 440 Hz tone stops after the first second, as a phone clip's sound may.
std::string sound_stops_early() {
  return custom_media_fixture("sound_first_second_4s.mp4",
                              {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=4", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset",
                               "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

// A 480x360 camera file with 4:3 pixels, shown 640x360: a white bar 160 wide and 320 tall as displayed (120
// stored pixels wide) on black.
std::string anamorphic() {
  return custom_media_fixture("anamorphic_480x360_sar4_3.mp4",
                              {"-f", "lavfi", "-i", "color=c=black:s=480x360:r=30:d=1", "-vf",
                               "drawbox=x=180:y=20:w=120:h=320:color=white:t=fill,setsar=4/3", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// Height over width of the bright pixels' bounding box in an RGB24 frame `width` pixels wide.
double bright_box_proportion(const std::vector<unsigned char>& rgb, int width) {
  int x0 = width, x1 = -1, y0 = 1 << 30, y1 = -1;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (rgb[i] < 128 || rgb[i + 1] < 128 || rgb[i + 2] < 128) continue;
    const int x = static_cast<int>(i / 3) % width, y = static_cast<int>(i / 3) / width;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return x1 < x0 ? 0.0 : static_cast<double>(y1 - y0 + 1) / (x1 - x0 + 1);
}

class EverydaySources : public RenderJobHarness {};

TEST_F(EverydaySources, AClipOverARangeWithoutSoundRendersSilenceInItsSlot) {
  // The first clip takes the second of sound, the next one a range after the sound has stopped: at constant
  // speed, at double speed and along a speed curve.
  struct Case {
    const char* what;
    Json extra;
    double slot_s;
  } cases[] = {
      {"constant speed", Json::object(), 2.0},
      {"double speed", {{"speed", 2.0}}, 1.0},
      {"a speed curve", {{"speed_curve", Json::array({{{"t_s", 0}, {"speed", 1}}, {{"t_s", 2}, {"speed", 1}}})}}, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json clips = Json::array({clip("loud", "phone", 0.0, 1.0, 0.0), clip("quiet", "phone", 2.0, 4.0, 1.0, c.extra)});

    const EngineRun out = run(request(payload_with_sources(timeline_of(clips), {{"phone", sound_stops_early()}})));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    const ProbeInfo info = probe(output_.string());
    EXPECT_EQ(info.frames, static_cast<int>(30 * (1.0 + c.slot_s)));
    ASSERT_TRUE(info.has_audio);
    const std::vector<float> samples = decoded_samples(output_.string());
    EXPECT_GT(window_rms_db(samples, 0.1, 0.9), -30.0) << "the first clip's tone is missing";
    EXPECT_LT(window_rms_db(samples, 1.1, 1.0 + c.slot_s - 0.05), -80.0) << "the slot without sound is not silent";
    EXPECT_TRUE(work_folders().empty());
  }
}

TEST_F(EverydaySources, AnAnamorphicSourceKeepsItsDisplayProportions) {
  const std::string grey = custom_media_fixture(
      "grey_1s_640x360.mp4", {"-f", "lavfi", "-i", "color=c=0x606060:s=640x360:r=30:d=1", "-c:v", "libx264", "-preset",
                              "ultrafast", "-pix_fmt", "yuv420p"});
  const Json wide = clip("wide", "wide", 0.0, 1.0, 0.0);
  struct Case {
    const char* what;
    Json tracks;
  } cases[] = {
      {"on the base track", Json::array({{{"id", "v"}, {"kind", "video"}, {"index", 0}, {"clips", {wide}}}})},
      {"as a layer",
       Json::array({{{"id", "v"}, {"kind", "video"}, {"index", 0}, {"clips", {clip("g", "grey", 0.0, 1.0, 0.0)}}},
                    {{"id", "o"}, {"kind", "overlay"}, {"index", 1}, {"clips", {wide}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json tl = {{"_id", "tl_wide"}, {"width", 640}, {"height", 360}, {"fps", 30}, {"tracks", c.tracks}};

    const EngineRun out = run(request(payload_with_sources(tl, {{"wide", anamorphic()}, {"grey", grey}})));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    // 320 tall over 160 wide as the file displays; squeezed by its stored size it would be 2.67.
    EXPECT_NEAR(bright_box_proportion(video_frame_rgb(output_.string(), 15), 640), 2.0, 2.0 * 0.02);
    EXPECT_TRUE(work_folders().empty());
  }
}

// The average colour of a frame's box [x0, x1) x [y0, y1) in an RGB24 frame `width` pixels wide.
std::vector<int> box_rgb(const std::vector<unsigned char>& rgb, int width, int x0, int y0, int x1, int y1) {
  long sum[3] = {0, 0, 0}, n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x, ++n) {
      for (int c = 0; c < 3; ++c) sum[c] += rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c];
    }
  }
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

void expect_colour(const std::vector<int>& got, const std::vector<int>& want, const std::string& where) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 24) << where << " channel " << c;
}

TEST_F(EverydaySources, AnAnimatedImagePlaysItsAnimationLoopedOverTheClip) {
  // Half a second red, half a second blue, looping for ever as GIFs and animated PNGs from the web do.
  const std::vector<std::string> red_then_blue = {"-f", "lavfi", "-i", "color=c=red:s=160x120:r=10:d=0.5", "-f",
                                                  "lavfi", "-i", "color=c=blue:s=160x120:r=10:d=0.5",
                                                  "-filter_complex", "[0][1]concat=n=2:v=1"};
  std::vector<std::string> apng = red_then_blue;
  apng.insert(apng.end(), {"-plays", "0", "-f", "apng"});
  struct Case {
    const char* file;
    std::string path;
    const char* content_type;
  } cases[] = {
      {"anim.gif", custom_media_fixture("red_blue_1s.gif", red_then_blue), "image/gif"},
      {"anim.png", custom_media_fixture("red_blue_1s.apng", apng), "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Json p = payload();
    p["timeline"] = timeline_of(Json::array({clip("anim", "anim", 0.0, 3.0, 0.0)}));
    add_served_asset(p, "anim", c.file, c.path, "image", c.content_type);

    const EngineRun out = run(request(p));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    EXPECT_EQ(probe(output_.string()).frames, 90);
    // Mid-phase frames, through three loops of the animation.
    const std::vector<int> red = {255, 0, 0}, blue = {0, 0, 255};
    for (int frame : {7, 22, 37, 52, 67, 82}) {
      expect_colour(box_rgb(video_frame_rgb(output_.string(), frame), 320, 80, 60, 240, 180),
                    (frame / 15) % 2 ? blue : red, "frame " + std::to_string(frame));
    }
    EXPECT_TRUE(work_folders().empty());
  }
}

TEST_F(EverydaySources, ATransparentPngIsBlackWhereTransparentOnTheBaseAndSeeThroughAsALayer) {
  // Left half fully transparent over magenta colour values, right half opaque green.
  const std::string png = custom_media_fixture(
      "magenta_under_transparency_320x240.png",
      {"-f", "lavfi", "-i", "color=c=white:s=320x240:d=1", "-vf",
       "format=rgba,geq=r='if(lt(X,W/2),255,0)':g='if(lt(X,W/2),0,255)':b='if(lt(X,W/2),255,0)':"
       "a='if(lt(X,W/2),0,255)'",
       "-frames:v", "1"});
  const std::string grey = custom_media_fixture(
      "grey_1s_320x240.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=320x240:r=30:d=1", "-c:v", "libx264",
                              "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const Json logo = clip("logo", "logo", 0.0, 1.0, 0.0);
  struct Case {
    const char* what;
    Json tracks;
    std::vector<int> under_transparency;
  } cases[] = {
      {"on the base track", Json::array({{{"id", "v"}, {"kind", "video"}, {"index", 0}, {"clips", {logo}}}}), {0, 0, 0}},
      {"as a layer over grey",
       Json::array({{{"id", "v"}, {"kind", "video"}, {"index", 0}, {"clips", {clip("g", "grey", 0.0, 1.0, 0.0)}}},
                    {{"id", "o"}, {"kind", "overlay"}, {"index", 1}, {"clips", {logo}}}}),
       {128, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json p = payload();
    p["timeline"] = {{"_id", "tl_png"}, {"width", 320}, {"height", 240}, {"fps", 30}, {"tracks", c.tracks}};
    add_served_asset(p, "logo", "logo.png", png, "image", "image/png");
    add_served_video(p, "grey", grey);

    const EngineRun out = run(request(p));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const std::vector<unsigned char> frame = video_frame_rgb(output_.string(), 15);
    expect_colour(box_rgb(frame, 320, 20, 20, 140, 220), c.under_transparency, "transparent half");
    expect_colour(box_rgb(frame, 320, 180, 20, 300, 220), {0, 255, 0}, "opaque half");
    EXPECT_TRUE(work_folders().empty());
  }
}

TEST_F(EverydaySources, AFailingEncodeSaysWhyInItsEventAndItsPost) {
  // A camera file whose long description fills ffmpeg's account of its input, with the cause at its very
  // end: the failure names the cause alone.
  std::string description;
  for (int i = 0; i < 30; ++i) description += "note " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
  const std::string described = custom_media_fixture(
      "described_1s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1", "-metadata",
                           "comment=" + description, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const Json bad_look = {{"effects", Json::array({{{"kind", "look"}, {"filter", "eq=contrast=abc"}}})}};
  const Json tl = timeline_of(Json::array({clip("c1", "cam", 0.0, 1.0, 0.0, bad_look)}));

  const EngineRun out = run(request(payload_with_sources(tl, {{"cam", described}})));

  EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
  ASSERT_FALSE(out.events().empty()) << out.err;
  const Json last = out.events().back();
  ASSERT_EQ(last["code"], "render_failed") << out.out;
  const std::string message = last["message"];
  const std::string cause = "Error when parsing the expression 'abc' for contrast";
  auto posts = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(posts.size(), 1u);
  const std::string posted = posts[0].json()["error"];
  for (const std::string& text : {message, posted}) {
    EXPECT_EQ(text.rfind("Failed rendering clip 'c1': ", 0), 0u) << text;
    EXPECT_NE(text.find(cause), std::string::npos) << text;
    EXPECT_EQ(text.find("ffmpeg version"), std::string::npos) << text;
    EXPECT_EQ(text.find("configuration:"), std::string::npos) << text;
  }
  // Said in a line after the prefix: the cause, never ffmpeg's account of its input (the long description).
  EXPECT_LE(pycompat::code_point_count(message), 330u) << message;
  EXPECT_EQ(message.find("note 0"), std::string::npos) << message;
  EXPECT_EQ(posted, message);
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(EverydaySources, ASourceTheServiceNoLongerHasIsNamedUnavailableWithItsStatus) {
  Json p = payload_with_sources(one_clip_timeline(1.0), {{"a1", media_fixture("testsrc2_2s_320x240_30.mp4")}});
  standin_.script("/media/a1.mp4", {Reply(404, "not found", "text/plain")});

  const EngineRun out = run(request(p));

  EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
  ASSERT_FALSE(out.events().empty()) << out.err;
  const std::string message = "Couldn't download a clip source — it is no longer available (GET " +
                              standin_.base_url() + "/media/a1.mp4: HTTP status 404)";
  EXPECT_EQ(out.events().back(), error_event("render_failed", message));
  auto posts = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json(), (Json{{"error", message}}));
  EXPECT_TRUE(work_folders().empty());
}

}  // namespace
}  // namespace kovtan::testing
