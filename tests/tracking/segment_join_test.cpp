#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/track_job.h"

namespace kovtan::trackpro {
namespace {

// A segment of the frames a..b in visiting order (descending when a > b), as a pass closes it.
Segment frames(long long a, long long b) {
  Segment s;
  const long long step = a <= b ? 1 : -1;
  for (long long i = a;; i += step) {
    TrackSample p;
    p.i = i;
    s.push_back(p);
    if (i == b) break;
  }
  return s;
}

std::vector<std::vector<long long>> indices(const std::vector<Segment>& segs) {
  std::vector<std::vector<long long>> out;
  for (const auto& s : segs) {
    out.emplace_back();
    for (const auto& p : s) out.back().push_back(p.i);
  }
  return out;
}

std::vector<long long> span(long long a, long long b) {
  std::vector<long long> v;
  for (long long i = a; i <= b; ++i) v.push_back(i);
  return v;
}

TEST(SegmentJoinTest, JoinsAtTheMarkedFrame) {
  struct Case {
    std::string name;
    std::vector<Segment> closed;  // in the order the passes closed them
    std::vector<std::vector<long long>> want;
  };
  const Case cases[] = {
      {"forward then backward, one segment", {frames(60, 70), frames(60, 50)}, {span(50, 70)}},
      {"short first segment holds the marked frame", {frames(60, 62), frames(60, 50)}, {span(50, 62)}},
      {"short piece after a re-acquisition is dropped", {frames(60, 70), frames(80, 82), frames(60, 50)},
       {span(50, 70)}},
      {"backward lost at once stays a one-sample segment", {frames(60, 70), frames(60, 60)}, {span(60, 70), {60}}},
      {"forward lost at once joins away", {frames(60, 60), frames(60, 50)}, {span(50, 60)}},
      {"overlapping pieces stay apart", {frames(60, 70), frames(65, 75)}, {span(60, 70), span(65, 75)}},
      {"meeting without a shared frame stays apart", {frames(60, 70), frames(71, 80)}, {span(60, 70), span(71, 80)}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(indices(_join_segments(c.closed, 60, 5)), c.want) << c.name;
}

}  // namespace
}  // namespace kovtan::trackpro
