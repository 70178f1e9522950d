#include "cutout/seed_box.h"

#include <unistd.h>

#include <algorithm>

#include <opencv2/imgcodecs.hpp>

#include "common/process.h"
#include "common/pycompat.h"

namespace kovtan::cutout {

namespace {

constexpr double kProbeLimitS = 30;

}  // namespace

double _probe_time(double in_point_s, double out_point_s) {
  return in_point_s + std::min(0.5, std::max(0.0, out_point_s - in_point_s) / 2);
}

std::vector<std::string> _probe_command(double probe_t, const std::string& video_path, int width, int height,
                                        const std::string& probe_frame_path) {
  return {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-ss", pycompat::py_float_str(probe_t), "-i", video_path,
          "-frames:v", "1", "-s", std::to_string(width) + "x" + std::to_string(height), probe_frame_path};
}

std::optional<std::size_t> _choose_detection(const std::vector<reacquire::DetectionBox>& detections,
                                             const std::optional<SeedPoint>& seed_point_norm, int width, int height) {
  if (detections.empty()) return std::nullopt;
  std::size_t best = 0;
  if (seed_point_norm) {
    const double px = seed_point_norm->first * width, py = seed_point_norm->second * height;
    auto dist2 = [&](const reacquire::DetectionBox& d) {
      const double dx = (d.x0 + d.x1) / 2 - px, dy = (d.y0 + d.y1) / 2 - py;
      return dx * dx + dy * dy;
    };
    for (std::size_t i = 1; i < detections.size(); ++i) {
      if (dist2(detections[i]) < dist2(detections[best])) best = i;
    }
  } else {
    for (std::size_t i = 1; i < detections.size(); ++i) {
      if (detections[i].score > detections[best].score) best = i;
    }
  }
  return best;
}

std::optional<SeedBox> resolve_seed_box(reacquire::GeneralReDetector& detector, const std::string& video_path,
                                        double in_point_s, double out_point_s, int width, int height,
                                        const std::optional<SeedPoint>& seed_point_norm,
                                        const std::string& probe_frame_path) {
  const double probe_t = _probe_time(in_point_s, out_point_s);
  process::LaunchOptions opts{process::Stdio::Inherit, process::Stdio::Pipe, process::Stdio::Pipe, {}, {}};
  std::unique_ptr<process::Child> probe =
      process::launch(_probe_command(probe_t, video_path, width, height, probe_frame_path), opts);
  probe->communicate({}, kProbeLimitS);
  if (probe->returncode().value_or(-1) != 0 || ::access(probe_frame_path.c_str(), F_OK) != 0) return std::nullopt;
  const cv::Mat image = cv::imread(probe_frame_path, cv::IMREAD_COLOR);
  ::unlink(probe_frame_path.c_str());
  if (image.empty()) return std::nullopt;
  const std::vector<reacquire::DetectionBox> people = detector.detect(image, {"person"});
  const std::optional<std::size_t> best = _choose_detection(people, seed_point_norm, width, height);
  if (!best) return std::nullopt;
  const reacquire::DetectionBox& b = people[*best];
  return SeedBox{b.x0, b.y0, b.x1, b.y1};
}

}  // namespace kovtan::cutout
