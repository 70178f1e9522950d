// The compositor benchmark (never part of `make test`): the same three keyframed video layers over a 10 s
// 1280x720 30 fps base, composited by the filter graph, by the frame loop, and by one hand-written ffmpeg
// overlay command (the peer); prints frames per second of each and the ratios.
// Usage: kovtan-bench-compositor [all|graph|frame|hand] [--digest]. "all" (the default) runs the three in one
// run; one name runs only that one, so that an outside timer can pair a compositor with its peer run by run.
// --digest also prints the MD5 of each output's decoded video (after the timing), so that a change meant to
// keep the pictures can be checked against the build before it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/process.h"
#include "compositing/frame_compositor.h"
#include "compositing/native_compositor.h"
#include "support/media_fixtures.h"

namespace {

using kovtan::Json;
namespace fs = std::filesystem;

constexpr double kFrames = 300;

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Json layers(const std::string& clip) {
  auto layer = [&](Json keyframes) {
    return Json{{"type", "video"}, {"source", clip}, {"in_point_s", 0.0}, {"start_time", 0.0}, {"end_time", 10.0},
                {"keyframes", keyframes}};
  };
  return Json::array({
      layer(Json::array({{{"t", 0}, {"x", -1.2}, {"y", -0.5}, {"scale", 0.5}, {"opacity", 0}},
                         {{"t", 1}, {"x", -0.5}, {"y", -0.5}, {"scale", 0.5}, {"opacity", 1}},
                         {{"t", 9}, {"x", -0.5}, {"y", -0.5}, {"scale", 0.5}, {"opacity", 1}},
                         {{"t", 10}, {"x", -0.5}, {"y", -0.5}, {"scale", 0.5}, {"opacity", 0}}})),
      layer(Json::array({{{"t", 0}, {"x", 0.5}, {"y", -0.5}, {"scale", 0.3}, {"rotation", 0}},
                         {{"t", 10}, {"x", 0.5}, {"y", -0.5}, {"scale", 0.6}, {"rotation", 90}, {"ease", "ease_in_out"}}})),
      layer(Json::array({{{"t", 0}, {"x", -0.5}, {"y", 0.5}, {"scale", 0.4}, {"opacity", 0.3}},
                         {{"t", 10}, {"x", 0.5}, {"y", 0.5}, {"scale", 0.4}, {"opacity", 0.9}, {"ease", "ease_out"}}})),
  });
}

// What a person would write by hand for the same three layers, linear motion only.
std::vector<std::string> hand_written(const std::string& base, const std::string& clip, const std::string& out) {
  const std::string graph =
      "[1:v]format=rgba,scale=iw*0.5:ih*0.5,fade=t=in:st=0:d=1:alpha=1,fade=t=out:st=9:d=1:alpha=1[a];"
      "[0:v][a]overlay=x='(W/2)+(if(lt(t,1),-1.2+0.7*t,-0.5))*(W/2)-(w/2)':y='(H/2)-0.5*(H/2)-(h/2)':eval=frame[c0];"
      "[2:v]format=rgba,rotate='(9*t)*PI/180':ow=1470:oh=1470:fillcolor=black@0,"
      "scale=w='iw*(0.3+0.03*t)':h='ih*(0.3+0.03*t)':eval=frame[b];"
      "[c0][b]overlay=x='(W/2)+0.5*(W/2)-(w/2)':y='(H/2)-0.5*(H/2)-(h/2)':eval=frame[c1];"
      "[3:v]format=rgba,scale=iw*0.4:ih*0.4,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*(0.3+0.06*T)'[c];"
      "[c1][c]overlay=x='(W/2)+(-0.5+0.1*t)*(W/2)-(w/2)':y='(H/2)+0.5*(H/2)-(h/2)':eval=frame[v]";
  return {"ffmpeg", "-y", "-loglevel", "error", "-i", base, "-i", clip, "-i", clip, "-i", clip, "-filter_complex",
          graph, "-map", "[v]", "-map", "0:a?", "-c:v", "libx264", "-crf", "18", "-preset", "veryfast", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-shortest", out};
}

// MD5 of the decoded video frames of `path`, as ffmpeg's md5 muxer gives it.
std::string video_digest(const std::string& path) {
  const kovtan::process::RunResult r =
      kovtan::process::run({"ffmpeg", "-loglevel", "error", "-i", path, "-map", "0:v", "-f", "md5", "-"}, 300);
  return r.returncode == 0 ? r.out.substr(0, r.out.find('\n')) : "(no digest: " + r.err + ")";
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "all";
  bool digest = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--digest") {
      digest = true;
    } else if (a == "all" || a == "graph" || a == "frame" || a == "hand") {
      mode = a;
    } else {
      std::cerr << "usage: kovtan-bench-compositor [all|graph|frame|hand] [--digest]" << std::endl;
      return 2;
    }
  }
  const bool all = mode == "all";
  try {
    const std::string base = kovtan::testing::custom_media_fixture(
        "bench_base_10s_1280x720_30.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-shortest"});
    const std::string clip = kovtan::testing::custom_media_fixture(
        "bench_layer_10s_640x360_30.mp4", {"-f", "lavfi", "-i", "smptehdbars=size=640x360:rate=30:duration=10",
                                           "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    const std::string dir = kovtan::fsutil::make_private_dir(kovtan::fsutil::temp_dir(), "bench_compositor_");
    const Json l = layers(clip);
    std::string failed;
    double t_native = 0, t_frame = 0, t_hand = 0;
    if (all || mode == "graph") {
      std::optional<kovtan::ToolResult> native;
      t_native = seconds_of(
          [&] { native = kovtan::compositing::_composite_layers_ffmpeg_native_impl(base, dir + "/native.mp4", l); });
      if (!native || !native->success()) failed += " filter graph: " + (native ? native->dumps() : "handed over");
    }
    if (all || mode == "frame") {
      kovtan::ToolResult framed = kovtan::ToolResult::ok();
      t_frame = seconds_of([&] { framed = kovtan::compositing::composite_layers(base, dir + "/frame.mp4", l); });
      if (!framed.success()) failed += " frame by frame: " + framed.dumps();
    }
    if (all || mode == "hand") {
      int hand_rc = 0;
      t_hand = seconds_of([&] { hand_rc = kovtan::process::run(hand_written(base, clip, dir + "/hand.mp4")).returncode; });
      if (hand_rc != 0) failed += " hand-written exit " + std::to_string(hand_rc);
    }
    std::vector<std::pair<std::string, std::string>> digests;
    if (digest && failed.empty()) {
      for (const char* name : {"native", "frame", "hand"}) {
        const std::string out = dir + "/" + name + ".mp4";
        if (std::filesystem::exists(out)) digests.emplace_back(name, video_digest(out));
      }
    }
    kovtan::fsutil::remove_tree(dir);
    if (!failed.empty()) {
      std::cerr << "a run failed:" << failed << std::endl;
      return 1;
    }
    std::printf("three keyframed layers over 10 s of 1280x720 at 30 fps (%d frames)\n", static_cast<int>(kFrames));
    auto row = [](const char* name, double t) {
      if (t > 0) std::printf("  %-16s %6.2f s  %6.1f fps\n", name, t, kFrames / t);
    };
    row("filter graph:", t_native);
    row("frame by frame:", t_frame);
    row("hand-written:", t_hand);
    for (const auto& [name, md5] : digests) std::printf("  video digest of %s.mp4: %s\n", name.c_str(), md5.c_str());
    if (all) {
      std::printf("  frame by frame fps / hand-written fps: %.2f\n", t_hand / t_frame);
      std::printf("  filter graph fps / hand-written fps:   %.2f\n", t_hand / t_native);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << std::endl;
    return 1;
  }
}
