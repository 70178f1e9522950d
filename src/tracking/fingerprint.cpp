#include "tracking/fingerprint.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/pycompat.h"
#include "tracking/array_base64.h"
#include "tracking/canonical_patch.h"
#include "tracking/ecc_refine.h"
#include "tracking/fingerprint_build.h"

namespace kovtan::trackpro {
namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 1024;
constexpr int kMaxKeypoints = 2000;
constexpr int kHistBins = 30 * 32;

int read_size(const Json& data, const char* key) {
  const auto v = pycompat::to_int(data.at(key));
  if (!v) throw std::invalid_argument(std::string(key) + " is not a whole number");
  // Out-of-range sizes are caught by the range checks; keep them out of int's way meanwhile.
  if (*v < -1 || *v > kMaxSide + 1) return static_cast<int>(*v < 0 ? -1 : kMaxSide + 1);
  return static_cast<int>(*v);
}

std::vector<std::uint8_t> read_bytes(const Json& data, const char* key) {
  const Json& v = data.at(key);
  if (!v.is_string()) throw std::invalid_argument(std::string(key) + " is not a text");
  return base64_decode(v.get_ref<const std::string&>());
}

// Rows of `row_bytes` bytes as a rows x cols matrix of the given type (little-endian elements, as this
// machine stores them).
cv::Mat rows_of(const std::vector<std::uint8_t>& bytes, std::size_t row_bytes, int cols, int type,
                const char* key) {
  if (bytes.size() % row_bytes != 0) throw std::invalid_argument(std::string(key) + " does not fill whole rows");
  const int rows = static_cast<int>(bytes.size() / row_bytes);
  cv::Mat m(rows, cols, type);
  if (!bytes.empty()) std::memcpy(m.data, bytes.data(), bytes.size());
  return m;
}

std::uint32_t big_endian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Decodes the template only when its PNG header promises a bounded image, so a hostile record cannot make
// the decoder allocate an image of any size.
cv::Mat decode_template(const std::vector<std::uint8_t>& png) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0) return {};
  if (std::memcmp(png.data() + 12, "IHDR", 4) != 0) return {};
  const std::uint32_t w = big_endian32(png.data() + 16);
  const std::uint32_t h = big_endian32(png.data() + 20);
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return {};
  try {
    return cv::imdecode(png, cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    return {};
  }
}

bool in_side_range(int v) { return v >= kMinSide && v <= kMaxSide; }

double pixel_std(const cv::Mat& m) {
  cv::Scalar mean, stddev;
  cv::meanStdDev(m, mean, stddev);
  return stddev[0];
}

}  // namespace

bool _plausible(const Quad& q, int W, int H, std::optional<double> last_area) {
  const cv::Point2f c = quad_centre(q);
  if (!_convex(q)) return false;
  if (!(c.x >= 0.0f && c.x < static_cast<float>(W) && c.y >= 0.0f && c.y < static_cast<float>(H))) return false;
  const double area = _area(q);
  if (area < 64.0 || area > 0.9 * W * H) return false;
  if (last_area && *last_area != 0.0) {
    const double ratio = area / *last_area;
    if (!(ratio >= 0.12 && ratio <= 8.0)) return false;
  }
  return true;
}

TemplateView _template_view(int tw, int th, double rel) {
  const int width = std::max(8, static_cast<int>(pycompat::py_round_int(tw * rel)));
  const int height = std::max(8, static_cast<int>(pycompat::py_round_int(th * rel)));
  const int mx = static_cast<int>(std::floor(0.18 * width));
  const int my = static_cast<int>(std::floor(0.18 * height));
  return {cv::Size(width, height), cv::Rect(mx, my, std::max(0, width - 2 * mx), std::max(0, height - 2 * my))};
}

std::optional<std::size_t> _best_peak(const std::vector<double>& peaks) {
  std::optional<std::size_t> best;
  double best_score = 0.0;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (peaks[i] > best_score) {
      best_score = peaks[i];
      best = i;
    }
  }
  return best;
}

Fingerprint::Fingerprint(const Json& data) {
  try {
    if (!data.is_object()) throw std::invalid_argument("the record is not a map");
    fw = read_size(data, "fw");
    fh = read_size(data, "fh");
    tw = read_size(data, "tw");
    th = read_size(data, "th");
    pts = rows_of(read_bytes(data, "kp"), 8, 2, CV_32F, "kp");
    desc = rows_of(read_bytes(data, "desc"), 32, 32, CV_8U, "desc");
    const std::vector<std::uint8_t> hist_bytes = read_bytes(data, "hist");
    if (hist_bytes.size() != kHistBins * sizeof(float)) throw std::invalid_argument("hist is not 30 x 32 values");
    hist = rows_of(hist_bytes, 32 * sizeof(float), 32, CV_32F, "hist");
    const std::vector<std::uint8_t> png = read_bytes(data, "template");
    if (!png.empty()) templ = decode_template(png);
  } catch (const std::exception&) {
    std::throw_with_nested(TrackError(kMsgBadFingerprint));
  }
  if (!in_side_range(fw) || !in_side_range(fh) || !in_side_range(tw) || !in_side_range(th) ||
      desc.rows != pts.rows || pts.rows > kMaxKeypoints) {
    throw TrackError(kMsgBadFingerprint);
  }
}

FoundQuad Fingerprint::find(const cv::Mat& gray, const TrackConfig& cfg, std::optional<double> last_area) const {
  FoundQuad found = _find_by_features(gray, cfg);
  if (!found.quad) found = _find_by_template(gray, cfg);
  if (!found.quad || !_plausible(*found.quad, gray.cols, gray.rows, last_area)) return {};
  return found;
}

FoundQuad Fingerprint::_find_by_features(const cv::Mat& gray, const TrackConfig& cfg) const {
  const int min_matches = cfg.fingerprint_min_matches;
  if (desc.rows < min_matches) return {};
  std::vector<cv::KeyPoint> kps;
  cv::Mat frame_desc;
  _orb(2500)->detectAndCompute(gray, cv::noArray(), kps, frame_desc);
  if (frame_desc.empty() || static_cast<int>(kps.size()) < min_matches) return {};
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_HAMMING, false).knnMatch(desc, frame_desc, knn, 2);
  std::vector<cv::Point2f> src, dst;
  for (const auto& m : knn) {
    if (m.size() != 2) continue;
    if (static_cast<double>(m[0].distance) < 0.78 * static_cast<double>(m[1].distance)) {
      src.emplace_back(pts.at<float>(m[0].queryIdx, 0), pts.at<float>(m[0].queryIdx, 1));
      dst.push_back(kps[m[0].trainIdx].pt);
    }
  }
  if (static_cast<int>(src.size()) < min_matches) return {};
  cv::Mat inliers;
  const cv::Mat Hm = cv::findHomography(src, dst, cv::RANSAC, 4.0, inliers);
  if (Hm.empty() || inliers.empty() || cv::countNonZero(inliers) < cfg.fingerprint_min_inliers) return {};
  const Quad quad = _apply(Hm, _canon_corners(fw, fh));
  if (!_convex(quad)) return {};
  const double sim = templ.empty() ? 0.5 : _ncc(templ, _patch(gray, quad, tw, th));
  if (sim < 0.3) return {};
  return {quad, 0.5 + 0.5 * sim};
}

FoundQuad Fingerprint::_find_by_template(const cv::Mat& gray, const TrackConfig&) const {
  if (templ.empty() || pixel_std(templ) < 8.0) return {};
  double k = 1.0 / std::max(seed_scale, 0.000001);
  cv::Mat search = gray;
  if (k < 0.95) cv::resize(gray, search, cv::Size(), k, k, cv::INTER_AREA);
  k = static_cast<double>(search.cols) / static_cast<double>(gray.cols);
  const int t_rows = templ.rows;
  const int t_cols = templ.cols;
  const cv::Point2f pivot(static_cast<float>((t_cols - 1) / 2.0), static_cast<float>((t_rows - 1) / 2.0));

  struct Trial {
    double rel = 0.0, rot = 0.0;
    cv::Point2d centre;
  };
  std::vector<Trial> trials;
  std::vector<double> peaks;
  for (const double rel : kTemplateScales) {
    for (const double rot : kTemplateAngles) {
      const TemplateView view = _template_view(t_cols, t_rows, rel);
      const cv::Rect& core = view.core;
      if (core.height < 8 || core.width < 8 || core.height >= search.rows || core.width >= search.cols) continue;
      cv::Mat M = cv::getRotationMatrix2D(pivot, -rot, rel);
      M.at<double>(0, 2) += (t_cols * rel - t_cols) / 2.0;
      M.at<double>(1, 2) += (t_rows * rel - t_rows) / 2.0;
      cv::Mat turned;
      cv::warpAffine(templ, turned, M, view.out, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      cv::Mat response;
      cv::matchTemplate(search, turned(core), response, cv::TM_CCOEFF_NORMED);
      double peak = 0.0;
      cv::Point loc;
      cv::minMaxLoc(response, nullptr, &peak, nullptr, &loc);
      trials.push_back({rel, rot, cv::Point2d(loc.x + core.width / 2.0, loc.y + core.height / 2.0)});
      peaks.push_back(peak);
    }
  }
  const auto best = _best_peak(peaks);
  if (!best || peaks[*best] < 0.6) return {};
  const Trial& t = trials[*best];
  const double a = t.rot * CV_PI / 180.0;
  const float ca = static_cast<float>(std::cos(a));
  const float sa = static_cast<float>(std::sin(a));
  const float half = static_cast<float>(t.rel / 2.0);
  const float offsets[4][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
  Quad quad;
  for (int i = 0; i < 4; ++i) {
    const float ox = offsets[i][0] * static_cast<float>(t_cols) * half;
    const float oy = offsets[i][1] * static_cast<float>(t_rows) * half;
    const float rx = ca * ox - sa * oy;
    const float ry = sa * ox + ca * oy;
    quad[i] = cv::Point2f(static_cast<float>((t.centre.x + rx) / k), static_cast<float>((t.centre.y + ry) / k));
  }
  return {_ecc_refine(templ, gray, quad, "transform", 0.6, 0.3), peaks[*best]};
}

}  // namespace kovtan::trackpro
