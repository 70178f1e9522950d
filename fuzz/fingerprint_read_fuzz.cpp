// The stored track fingerprint read back from a document, and, when it reads, one search for its target
// in a small frame: what the track job does with a record it accepts.
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/json.h"
#include "fuzz_input.h"
#include "tracking/fingerprint.h"

namespace {

constexpr size_t kMaxInput = 512 * 1024;

const cv::Mat& search_frame() {
  static const cv::Mat frame = [] {
    cv::Mat m(96, 128, CV_8U);
    cv::randu(m, 0, 255);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
    return m;
  }();
  return frame;
}

}  // namespace

using kovtan::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  using kovtan::trackpro::Fingerprint;
  const auto parsed = kovtan::fuzz::json_input(data, size);
  if (!parsed) return 0;
  const Json& record = *parsed;
  try {
    Fingerprint fp(record);
    if (fp.pts.rows != fp.desc.rows) kovtan::fuzz::property_broken("keypoints and descriptors differ in number");
    (void)fp.find(search_frame(), kovtan::trackpro::TrackConfig{});
  } catch (const kovtan::TrackError&) {
  }
  return 0;
}
