#include "tracking/transform_tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/pycompat.h"
#include "tracking/canonical_patch.h"
#include "tracking/ecc_refine.h"

namespace kovtan::trackpro {
namespace {

double pixel_std(const cv::Mat& m) {
  cv::Scalar mean, stddev;
  cv::meanStdDev(m, mean, stddev);
  return stddev[0];
}

Quad shifted(const Quad& q, cv::Point2f d) {
  Quad out;
  for (int i = 0; i < 4; ++i) out[i] = q[i] + d;
  return out;
}

std::vector<cv::Point2f> rows_where(const std::vector<cv::Point2f>& pts, const cv::Mat& mask) {
  std::vector<cv::Point2f> out;
  for (int i = 0; i < static_cast<int>(pts.size()); ++i) {
    if (mask.at<uchar>(i) != 0) out.push_back(pts[i]);
  }
  return out;
}

float median_of(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

}  // namespace

int _flow_window(double side) { return static_cast<int>(std::min(31.0, std::max(11.0, side / 4.0))) | 1; }

double _flow_confidence(double ratio, double sim) {
  const double conf = 0.5 * std::min(1.0, ratio / 0.6) + 0.5 * std::max(0.0, sim);
  return std::clamp(conf, 0.0, 1.0);
}

int _warning_signs(double ratio, double sim, bool ref_ok, double ref_sim) {
  return (ratio < 0.25 ? 1 : 0) + (sim < 0.5 ? 1 : 0) + (ref_ok && ref_sim < 0.15 ? 1 : 0);
}

cv::Rect _search_window(int x0, int y0, int x1, int y1, cv::Point2f velocity, int W, int H) {
  const int margin = static_cast<int>(std::max(24.0, 0.6 * std::max(x1 - x0, y1 - y0)));
  const int px = static_cast<int>(pycompat::py_round_int(velocity.x));
  const int py = static_cast<int>(pycompat::py_round_int(velocity.y));
  const int sx0 = std::max(0, x0 + px - margin), sy0 = std::max(0, y0 + py - margin);
  const int sx1 = std::min(W, x1 + px + margin), sy1 = std::min(H, y1 + py + margin);
  return {sx0, sy0, sx1 - sx0, sy1 - sy0};
}

TransformTracker::TransformTracker(const cv::Mat& gray, const Quad& q, std::string m, const TrackConfig& c)
    : cfg(c), mode(std::move(m)), quad(q) {
  const CanonSize size = _canon_size(quad, cfg.template_long_side);
  cw = size.cw;
  ch = size.ch;
  ref = _patch(gray, quad, cw, ch);
  ref_ok = pixel_std(ref) >= 8.0;
  last_gray = gray;
  last_patch = _patch(gray, quad, cw, ch);
  points = _detect(gray);
}

std::vector<cv::Point2f> TransformTracker::_detect(const cv::Mat& gray) const {
  const cv::Point2f centre = quad_centre(quad);
  std::vector<cv::Point> inner;
  for (const auto& p : quad) {
    const cv::Point2f moved = centre + (p - centre) * 0.9f;
    inner.emplace_back(static_cast<int>(moved.x), static_cast<int>(moved.y));
  }
  const double side = std::sqrt(std::max(_area(quad), 1.0));
  const double min_distance = std::max(3.0, side / 24.0);
  // Corners are scored on the region's box only, with the same result as over the whole frame under a mask
  // of the region: the box keeps a margin of whole pixels around the mask wider than the gradient, the
  // 5x5 block sum and the 3x3 peak test reach (1 + 2 + 1), so every score they compare is the whole
  // frame's; where the box meets the frame's edge both see the same border. Its corner sits on the
  // spacing test's grid of cvRound(min_distance) cells, so that the spacing test pairs the same corners.
  const cv::Rect frame_rect(0, 0, gray.cols, gray.rows);
  const cv::Rect poly = cv::boundingRect(inner);
  constexpr int kMargin = 6;
  const int cell = std::max(1, cvRound(min_distance));
  int x0 = std::max(0, poly.x - kMargin), y0 = std::max(0, poly.y - kMargin);
  x0 -= x0 % cell;
  y0 -= y0 % cell;
  const int x1 = std::min(gray.cols, poly.x + poly.width + kMargin);
  const int y1 = std::min(gray.rows, poly.y + poly.height + kMargin);
  std::vector<cv::Point2f> corners;
  if (x1 > x0 && y1 > y0) {
    const cv::Rect box = cv::Rect(x0, y0, x1 - x0, y1 - y0) & frame_rect;
    std::vector<cv::Point> local;
    for (const cv::Point& p : inner) local.push_back(p - box.tl());
    cv::Mat mask = cv::Mat::zeros(box.size(), CV_8U);
    cv::fillConvexPoly(mask, local, cv::Scalar(255));
    cv::goodFeaturesToTrack(gray(box), corners, cfg.max_corners, 0.01, min_distance, mask, 5);
    const cv::Point2f offset(static_cast<float>(box.x), static_cast<float>(box.y));
    for (cv::Point2f& c : corners) c += offset;
  }
  if (corners.size() >= 8) return corners;
  static const float u[6] = {0.2f, 0.32f, 0.44f, 0.56f, 0.68f, 0.8f};
  std::vector<cv::Point2f> grid;
  for (const float v : u) {
    for (const float h : u) {
      const cv::Point2f top = quad[0] + (quad[1] - quad[0]) * h;
      const cv::Point2f bottom = quad[3] + (quad[2] - quad[3]) * h;
      grid.push_back(top + (bottom - top) * v);
    }
  }
  return grid;
}

const std::vector<cv::Mat>& TransformTracker::flow_pyramid(const cv::Mat& frame, int win, int& slot) const {
  for (int i = 0; i < 2; ++i) {
    const FlowPyramid& p = pyramids_[i];
    if (p.win == win && p.frame.data == frame.data && p.frame.size() == frame.size() && p.frame.step == frame.step &&
        p.frame.type() == frame.type()) {
      slot = i;
      return p.levels;
    }
  }
  FlowPyramid& p = pyramids_[slot];
  p.frame = frame;
  p.win = win;
  // As calcOpticalFlowPyrLK builds them from plain frames: the same borders, and as many levels as the
  // window allows on this frame size.
  cv::buildOpticalFlowPyramid(frame, p.levels, cv::Size(win, win), 3, true);
  return p.levels;
}

std::optional<std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>>> TransformTracker::_flow(
    const cv::Mat& gray) const {
  if (points.empty()) return std::nullopt;
  const double side = std::sqrt(std::max(_area(quad), 1.0));
  const int win = _flow_window(side);
  const cv::TermCriteria crit(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 30, 0.01);
  std::vector<cv::Point2f> p1, back;
  std::vector<uchar> st1, st2;
  std::vector<float> err;
  int from_slot = 0;
  const std::vector<cv::Mat>& from = flow_pyramid(last_gray, win, from_slot);
  int to_slot = 1 - from_slot;  // a new pyramid for `gray` must not replace the one in use for `last_gray`
  const std::vector<cv::Mat>& to = flow_pyramid(gray, win, to_slot);
  cv::calcOpticalFlowPyrLK(from, to, points, p1, st1, err, cv::Size(win, win), 3, crit);
  if (p1.empty()) return std::nullopt;
  cv::calcOpticalFlowPyrLK(to, from, p1, back, st2, err, cv::Size(win, win), 3, crit);
  if (back.empty()) return std::nullopt;
  std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double fb = cv::norm(points[i] - back[i]);
    if (st1[i] == 1 && st2[i] == 1 && fb < cfg.fb_thresh) {
      out.first.push_back(points[i]);
      out.second.push_back(p1[i]);
    }
  }
  return out;
}

std::optional<TransformTracker::Estimate> TransformTracker::_estimate(const std::vector<cv::Point2f>& p0,
                                                                      const std::vector<cv::Point2f>& p1) const {
  const std::size_t n = p0.size();
  const double total = static_cast<double>(std::max<std::size_t>(points.size(), 1));
  if (n == 0) return std::nullopt;
  if (mode == "perspective" && n >= 10) {
    cv::Mat mask;
    const cv::Mat Hm = cv::findHomography(p0, p1, cv::RANSAC, 1.4 * cfg.ransac_thresh, mask);
    if (!Hm.empty() && !mask.empty() && cv::countNonZero(mask) >= 8) {
      return Estimate{_apply(Hm, quad), rows_where(p1, mask), cv::countNonZero(mask) / total};
    }
  }
  if (n >= 4) {
    cv::Mat inl;
    const cv::Mat M = cv::estimateAffinePartial2D(p0, p1, inl, cv::RANSAC, cfg.ransac_thresh, 300, 0.995);
    if (!M.empty() && !inl.empty() && cv::countNonZero(inl) >= 3) {
      cv::Mat M32;
      M.convertTo(M32, CV_32F);
      return Estimate{_apply(M32, quad), rows_where(p1, inl), cv::countNonZero(inl) / total};
    }
  }
  std::vector<float> dx(n), dy(n);
  for (std::size_t i = 0; i < n; ++i) {
    dx[i] = p1[i].x - p0[i].x;
    dy[i] = p1[i].y - p0[i].y;
  }
  const cv::Point2f med(median_of(dx), median_of(dy));
  cv::Point2f sum(0.0f, 0.0f);
  std::vector<cv::Point2f> inliers;
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2f d(dx[i], dy[i]);
    if (cv::norm(d - med) < 2.0 * cfg.ransac_thresh) {
      sum += d;
      inliers.push_back(p1[i]);
    }
  }
  if (inliers.empty()) return std::nullopt;
  const cv::Point2f shift = sum / static_cast<float>(inliers.size());
  return Estimate{shifted(quad, shift), inliers, inliers.size() / total};
}

std::optional<TransformTracker::Step> TransformTracker::_search_patch(const cv::Mat& gray) const {
  const int W = gray.cols, H = gray.rows;
  const auto box = _bounding_box(quad);
  const int x0 = std::max(0, static_cast<int>(std::floor(box[0])));
  const int y0 = std::max(0, static_cast<int>(std::floor(box[1])));
  const int x1 = std::min(W, static_cast<int>(std::ceil(box[2])));
  const int y1 = std::min(H, static_cast<int>(std::ceil(box[3])));
  if (x1 - x0 < 8 || y1 - y0 < 8) return std::nullopt;
  const cv::Mat tmpl = last_gray(cv::Rect(x0, y0, x1 - x0, y1 - y0));
  if (pixel_std(tmpl) < 4.0) return std::nullopt;
  const cv::Rect win = _search_window(x0, y0, x1, y1, velocity, W, H);
  if (win.width <= x1 - x0 || win.height <= y1 - y0) return std::nullopt;
  cv::Mat response;
  cv::matchTemplate(gray(win), tmpl, response, cv::TM_CCOEFF_NORMED);
  double score = 0.0;
  cv::Point loc;
  cv::minMaxLoc(response, nullptr, &score, nullptr, &loc);
  if (score < cfg.template_accept) return std::nullopt;
  const cv::Point2f shift(static_cast<float>(win.x + loc.x - x0), static_cast<float>(win.y + loc.y - y0));
  return Step{shifted(quad, shift), score};
}

Quad TransformTracker::_refine(const cv::Mat& gray, const Quad& q) const {
  if (!ref_ok) return q;
  return _ecc_refine(ref, gray, q, mode, cfg.refine_min_cc);
}

bool TransformTracker::_valid(const Quad& q, const cv::Mat& gray) const {
  const double W = gray.cols, H = gray.rows;
  const cv::Point2f c = quad_centre(q);
  if (!(c.x >= -0.05 * W && c.x <= 1.05 * W && c.y >= -0.05 * H && c.y <= 1.05 * H)) return false;
  const double area = _area(q);
  const double ratio = area / std::max(_area(quad), 0.000001);
  return _convex(q) && ratio >= 0.6 && ratio <= 1.6 && area >= 36.0;
}

std::optional<TransformTracker::Step> TransformTracker::step(const cv::Mat& gray) {
  k += 1;
  std::optional<Step> result;
  std::optional<std::vector<cv::Point2f>> inl_pts;
  const auto flow = _flow(gray);
  if (flow && !flow->first.empty()) {
    const auto est = _estimate(flow->first, flow->second);
    if (est && _valid(est->quad, gray)) {
      const cv::Mat patch = _patch(gray, est->quad, cw, ch);
      const double sim = _ncc(last_patch, patch);
      const double ref_sim = ref_ok ? _ncc(ref, patch) : 1.0;
      if (_warning_signs(est->ratio, sim, ref_ok, ref_sim) < 2) {
        result = Step{est->quad, _flow_confidence(est->ratio, sim)};
        inl_pts = est->inliers;
      }
    }
  }
  if (!result) {
    const auto found = _search_patch(gray);
    if (found && _valid(found->quad, gray)) result = Step{found->quad, 0.5 * found->conf};
  }
  if (!result) {
    if (bad_run == 0) first_bad = k;
    bad_run += 1;
    good_run = 0;
    if (bad_run >= cfg.lost_patience) lost_at = first_bad;
    return std::nullopt;
  }
  bad_run = 0;
  first_bad.reset();
  good_run += 1;
  Quad next = result->quad;
  if (good_run % cfg.refine_every == 0) {
    const Quad refined = _refine(gray, next);
    if (_valid(refined, gray)) next = refined;
  }
  velocity = quad_centre(next) - quad_centre(quad);
  quad = next;
  last_gray = gray;
  last_patch = _patch(gray, quad, cw, ch);
  if (!inl_pts || static_cast<int>(inl_pts->size()) < cfg.min_points || k % cfg.redetect_every == 0) {
    points = _detect(gray);
  } else {
    points = *inl_pts;
  }
  return Step{quad, result->conf};
}

}  // namespace kovtan::trackpro
