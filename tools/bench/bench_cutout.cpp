// The cutout benchmark: a 10 s 1280x720 30 fps clip (testsrc2 with a red figure walking across) through
// `kovtan-engine cutout` as the desktop application runs it, and its peer: ffmpeg alone decoding the same
// range and encoding VP9 with alpha at the same settings, its alpha the figure's moving box (alphamerge), as
// the cutout's is. Prints both frame rates, their ratio, the network's own time per frame (measured apart,
// in this process) and which models were used: the installed ones when the models folder holds both, else
// the generated test networks. A measurement, never a test.
// Usage: kovtan-bench-cutout [all|engine|peer]. "all" (the default) runs both in one run; "engine" or "peer"
// runs only that one, so that an outside timer can pair them run by run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/models.h"
#include "common/process.h"
#include "cutout/person_segmenter.h"
#include "support/build_cache.h"
#include "support/capsule_factory.h"
#include "support/cutout_fixtures.h"
#include "support/media_fixtures.h"
#include "support/model_script.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kovtan::Json;

constexpr int kW = 1280, kH = 720, kFrames = 300;
const char* kVp9[] = {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "30", "-speed", "4"};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string bench_clip() {
  return kovtan::testing::custom_media_fixture(
      "bench_cutout_10s_1280x720_30.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-vf",
       "drawbox=x='100+t*80':y=160:w=220:h=440:color=red:t=fill", "-c:v", "libx264", "-preset", "veryfast",
       "-pix_fmt", "yuv420p"});
}

// The installed models folder when it holds both networks, else a folder of the generated ones.
std::pair<std::string, std::string> models_folder() {
  if (kovtan::models::model_present("person_segmenter") && kovtan::models::model_present("person_detector")) {
    return {kovtan::models::models_dir(), "installed (" + kovtan::models::models_dir() + ")"};
  }
  return {kovtan::testing::cutout_models_dir(), "generated test networks (red is a person)"};
}

// Runs the engine's cutout job; returns the whole run's and the loop's seconds (from the "rendering" status
// to the last progress event).
std::pair<double, double> engine_run(const std::string& clip, const std::string& models, const std::string& work) {
  kovtan::testing::ServiceStandin service;
  Json p = kovtan::testing::base_payload("cutout", service.base_url());
  p["cutout"] = {{"result_asset_id", "bench"}, {"source_asset_id", "a1"}, {"width", kW}, {"height", kH},
                 {"fps", 30}, {"in_point_s", 0}, {"out_point_s", 10}, {"seed_point_norm", {0.2, 0.5}}};
  p["docs"] = {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"}}}}}};
  p["urls"] = {{"uploads/a1.mp4", service.serve_file("a1.mp4", clip)}};
  const Json request = kovtan::testing::job_request(p, {{"output_dir", work + "/out"}, {"work_root", work}});

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  env["KOVTAN_MODELS_DIR"] = models;
  env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = kovtan::testing::dev_verify_key_b64();
  kovtan::process::LaunchOptions opts{kovtan::process::Stdio::Pipe, kovtan::process::Stdio::Pipe,
                                      kovtan::process::Stdio::Inherit, {}, env};
  const auto t0 = std::chrono::steady_clock::now();
  auto engine = kovtan::process::launch({kovtan::testing::binary_dir() + "/bin/kovtan-engine", "cutout"}, opts);
  const std::string line = kovtan::json::dumps(request) + "\n";
  if (::write(engine->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot write the request");
  }
  engine->close_stdin();
  FILE* out = ::fdopen(::dup(engine->stdout_fd()), "r");
  double loop_start = 0, loop_end = 0;
  Json last;
  char* buf = nullptr;
  size_t cap = 0;
  while (::getline(&buf, &cap, out) > 0) {
    last = Json::parse(buf);
    if (last["event"] == "status" && last["phase"] == "rendering") loop_start = seconds_since(t0);
    if (last["event"] == "progress") loop_end = seconds_since(t0);
  }
  std::free(buf);
  std::fclose(out);
  const int code = engine->wait(600);
  const double total = seconds_since(t0);
  if (code != 0 || last["event"] != "done") throw std::runtime_error("the cutout job failed: " + last.dump());
  return {total, loop_end - loop_start};
}

// The figure's box as the alpha of the clip's own frames: what the cutout writes with the generated
// networks, where the figure is the person.
double ffmpeg_alone(const std::string& clip, const std::string& work) {
  std::vector<std::string> cmd = {
      "ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-ss", "0.0", "-i", clip, "-f", "lavfi", "-i",
      "color=c=black:s=1280x720:r=30:d=10,drawbox=x='100+t*80':y=160:w=220:h=440:color=white:t=fill,format=gray",
      "-filter_complex", "[0:v][1:v]alphamerge", "-t", "10.0", "-r", "30.0"};
  cmd.insert(cmd.end(), std::begin(kVp9), std::end(kVp9));
  cmd.push_back(work + "/alone.webm");
  const auto t0 = std::chrono::steady_clock::now();
  const kovtan::process::RunResult r = kovtan::process::run(cmd, 600);
  if (r.returncode != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
  return seconds_since(t0);
}

// Milliseconds per segment() call on a 1280x720 frame, whole and on a person-sized crop.
std::pair<double, double> network_ms(const std::string& models) {
  kovtan::cutout::PersonSegmenter seg(models + "/person_segmenter.onnx");
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(255, 0, 0));
  cv::rectangle(frame, cv::Rect(500, 160, 220, 440), cv::Scalar(0, 0, 255), cv::FILLED);
  const cv::Mat crop = frame(cv::Rect(418, 0, 385, 720)).clone();
  auto time = [&](const cv::Mat& img) {
    seg.segment(img);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) seg.segment(img);
    return seconds_since(t0) * 1000 / 60;
  };
  return {time(frame), time(crop)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  if (argc > 2 || (mode != "all" && mode != "engine" && mode != "peer")) {
    std::fprintf(stderr, "usage: kovtan-bench-cutout [all|engine|peer]\n");
    return 2;
  }
  try {
    const std::string clip = bench_clip();
    const auto [models, which] = models_folder();
    const std::string work = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/bench-cutout");
    std::printf("cutout benchmark: 10 s 1280x720 30 fps (%d frames), models: %s\n", kFrames, which.c_str());
    double engine_s = 0, loop_s = 0, alone_s = 0;
    if (mode != "peer") std::tie(engine_s, loop_s) = engine_run(clip, models, work);
    if (mode != "engine") alone_s = ffmpeg_alone(clip, work);
    if (mode != "peer") {
      std::printf("kovtan-engine cutout: %.2f s in all, loop %.2f s = %.1f fps\n", engine_s, loop_s, kFrames / loop_s);
    }
    if (mode != "engine") {
      std::printf("ffmpeg alone (decode + VP9 with the figure's moving alpha): %.2f s = %.1f fps\n", alone_s,
                  kFrames / alone_s);
    }
    if (mode == "all") {
      std::printf("ratio (cutout loop / ffmpeg alone): %.2f\n", loop_s / alone_s);
      const auto [whole_ms, crop_ms] = network_ms(models);
      std::printf("network (segment() per frame, in process): %.1f ms whole frame, %.1f ms person crop\n", whole_ms,
                  crop_ms);
    }
    fs::remove_all(work);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cutout: %s\n", e.what());
    return 1;
  }
}
