// The words of one line of text found in a picture by their ink, for checks on how text is set: where each
// word lies and which row its ink ends on. Header-only over OpenCV's core, so only the test binaries that
// already draw or decode pictures pull it in.
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace kovtan::testing {

// The column spans [first, past) of `n` words in an ink mask (CV_8UC1, non-zero is ink): the n - 1 widest
// runs of empty columns between the first and the last inked column part them. Fewer spans come back when
// the mask holds fewer parts.
inline std::vector<std::pair<int, int>> word_spans(const cv::Mat& ink, int n) {
  std::vector<std::pair<int, int>> gaps;  // (width, first empty column)
  int first = -1, last = -1;
  for (int x = 0; x < ink.cols; ++x) {
    if (cv::countNonZero(ink.col(x)) == 0) continue;
    if (last >= 0 && x - last > 1) gaps.push_back({x - last - 1, last + 1});
    if (first < 0) first = x;
    last = x;
  }
  if (first < 0) return {};
  std::sort(gaps.begin(), gaps.end(), [](auto a, auto b) { return a.first > b.first; });
  gaps.resize(std::min<std::size_t>(gaps.size(), static_cast<std::size_t>(std::max(0, n - 1))));
  std::sort(gaps.begin(), gaps.end(), [](auto a, auto b) { return a.second < b.second; });
  std::vector<std::pair<int, int>> spans;
  int from = first;
  for (auto [width, at] : gaps) {
    spans.push_back({from, at});
    from = at + width;
  }
  spans.push_back({from, last + 1});
  return spans;
}

// The lowest inked row of every word that word_spans finds.
inline std::vector<int> word_bottoms(const cv::Mat& ink, int n) {
  std::vector<int> bottoms;
  for (auto [x0, x1] : word_spans(ink, n)) {
    int bottom = -1;
    for (int y = 0; y < ink.rows; ++y) {
      if (cv::countNonZero(ink.row(y).colRange(x0, x1)) > 0) bottom = y;
    }
    bottoms.push_back(bottom);
  }
  return bottoms;
}

// How far apart the highest and the lowest of `rows` lie (0 for none).
inline int spread(const std::vector<int>& rows) {
  if (rows.empty()) return 0;
  const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
  return *hi - *lo;
}

}  // namespace kovtan::testing
