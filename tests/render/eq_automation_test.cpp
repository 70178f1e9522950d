// EQ automation: which bands are in force when, where the submix is cut, and the runs that equalise and join
// the pieces. ffmpeg runs are recorded, not started.
#include "render/eq_automation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fsutil.h"
#include "support/fake_media.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

Json bands(int freq, double gain_db) { return Json::array({{{"freq", freq}, {"gain_db", gain_db}}}); }
Json point(double t_s, const Json& b) { return {{"t_s", t_s}, {"bands", b}}; }

std::vector<EqAutomationPoint> points(const Json& list) {
  std::vector<EqAutomationPoint> out;
  for (const auto& p : list) out.push_back(EqAutomationPoint::from_json(p));
  return out;
}

TEST(EqAutomation, BandsInForceAtATime) {
  const Json p = bands(100, 1), q = bands(200, 2), r = bands(300, 3);
  struct Case {
    const char* what;
    Json list;
    double t_s;
    Json expected;
  };
  const Case cases[] = {
      {"before the first point its bands apply", Json::array({point(2, p), point(4, q)}), 1.0, p},
      {"a point applies from its own time", Json::array({point(2, p), point(4, q)}), 4.0, q},
      {"within 1e-09 before it counts as at it", Json::array({point(2, p), point(4, q)}), 4.0 - 5e-10, q},
      {"the latest earlier point", Json::array({point(2, p), point(4, q)}), 3.9, p},
      {"of two at one time the later in the list", Json::array({point(2, p), point(2, q)}), 2.5, q},
      {"unsorted: before both, the first in the list", Json::array({point(5, p), point(1, q)}), 0.5, p},
      {"unsorted: the last applicable in list order", Json::array({point(5, p), point(1, q)}), 7.0, q},
      {"no bands: none", Json::array({{{"t_s", 0}}}), 1.0, Json::array()},
      {"null bands: none", Json::array({{{"t_s", 0}, {"bands", nullptr}}}), 1.0, Json::array()},
      {"a point past the end applies as the first", Json::array({point(50, r)}), 1.0, r},
  };
  for (const Case& c : cases) EXPECT_EQ(_eq_bands_at(points(c.list), c.t_s), c.expected) << c.what;
  EXPECT_THROW(_eq_bands_at({}, 0.0), std::invalid_argument);
}

class EqAutomationRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "eq_auto_test_") + "/it's here";
    fs::create_directories(dir_);
  }
  void TearDown() override { fsutil::remove_tree(fs::path(dir_).parent_path().string()); }
  std::string file(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string render(const Json& list, double duration_s) {
    return _render_eq_automated_track_submix("/m/sub.aac", list, duration_s, dir_, "track1");
  }
  // The piece runs: (start, length, chain or "" when no -af was given).
  static std::vector<std::tuple<std::string, std::string, std::string>> pieces(const std::vector<Texts>& runs) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const Texts& r : runs) {
      if (r.size() < 3 || r[2] != "-ss") continue;
      out.emplace_back(r[3], r[5], r[8] == "-af" ? r[9] : "");
    }
    return out;
  }
  std::string dir_;
};

TEST_F(EqAutomationRuns, OnePointAtTwoSecondsCutsTenSecondsIntoTwentyFivePieces) {
  testing::RecordingFfmpeg ffmpeg;
  const Json b = bands(1000, -12);
  EXPECT_EQ(render(Json::array({point(2.0, b)}), 10.0), file("track1_eq_automated.aac"));
  ASSERT_EQ(ffmpeg.runs.size(), 27u);
  EXPECT_EQ(ffmpeg.runs[0], (Texts{"ffmpeg", "-y", "-i", "/m/sub.aac", "-vn", "-c:a", "pcm_f32le",
                                   file("track1_eq_source.wav")}));
  const std::string chain = "equalizer=f=1000:t=q:w=1.0:g=-12.0";
  EXPECT_EQ(ffmpeg.runs[1], (Texts{"ffmpeg", "-y", "-ss", "0.0", "-t", "0.4", "-i", file("track1_eq_source.wav"),
                                   "-af", chain, "-vn", "-c:a", "pcm_f32le", file("track1_eq_sub_0.wav")}));
  const auto got = pieces(ffmpeg.runs);
  ASSERT_EQ(got.size(), 25u);
  const std::vector<std::pair<std::string, std::string>> first_five = {
      {"0.0", "0.4"}, {"0.4", "0.4"}, {"0.8", "0.40000000000000013"}, {"1.2000000000000002", "0.3999999999999999"},
      {"1.6", "0.3999999999999999"}};
  for (std::size_t j = 0; j < first_five.size(); ++j) {
    EXPECT_EQ(std::get<0>(got[j]), first_five[j].first) << j;
    EXPECT_EQ(std::get<1>(got[j]), first_five[j].second) << j;
  }
  EXPECT_EQ(std::get<0>(got[5]), "2.0");
  for (const auto& piece : got) EXPECT_EQ(std::get<2>(piece), chain);
  EXPECT_EQ(ffmpeg.runs.back(), (Texts{"ffmpeg", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0", "-i",
                                       file("track1_eq_concat.txt"), "-vn", "-c:a", "aac", "-f", "mp4",
                                       file("track1_eq_automated.aac")}));
  std::ifstream list(file("track1_eq_concat.txt"));
  std::string line;
  std::getline(list, line);
  // The folder's quote is closed, escaped and reopened, as the concat demuxer unquotes it.
  EXPECT_EQ(line, "file '" + fs::path(dir_).parent_path().string() + "/it'\\''s here/track1_eq_sub_0.wav'");
}

TEST_F(EqAutomationRuns, PieceChainsFollowThePoints) {
  const Json p = bands(100, 3), q = bands(5000, -6);
  const std::string pc = "equalizer=f=100:t=q:w=1.0:g=3.0", qc = "equalizer=f=5000:t=q:w=1.0:g=-6.0";
  auto times = [](std::size_t n, const std::string& chain) { return std::vector<std::string>(n, chain); };
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    Json list;
    double duration_s;
    std::vector<std::string> chains;
    std::vector<std::string> starts;  // checked when given
  };
  const Case cases[] = {
      {"unsorted P at 5 then Q at 1: P before 1, Q from 1 on, also after 5",
       Json::array({point(5.0, p), point(1.0, q)}), 6.0, cat(cat(times(3, pc), times(10, qc)), times(3, qc)),
       {"0.0", "0.3333333333333333", "0.6666666666666666", "1.0"}},
      {"a point without bands: pieces only re-encoded", Json::array({{{"t_s", 0.0}}}), 0.8, times(2, ""),
       {"0.0", "0.4"}},
      {"a point below zero cuts nothing and applies from the start", Json::array({point(-1.0, p)}), 0.8,
       times(2, pc), {"0.0", "0.4"}},
      {"points closer than 1e-09 leave no piece between them", Json::array({point(0.4, p), point(0.4 + 5e-10, q)}),
       0.8, {pc, qc}, {"0.0"}},
      {"a point past the end adds no cut", Json::array({point(0.0, p), point(9.0, q)}), 0.8, times(2, pc),
       {"0.0", "0.4"}},
      {"a single point still cuts the track", Json::array({point(0.3, q)}), 1.0, times(3, qc),
       {"0.0", "0.3", "0.6499999999999999"}},
  };
  for (const Case& c : cases) {
    testing::RecordingFfmpeg ffmpeg;
    render(c.list, c.duration_s);
    const auto got = pieces(ffmpeg.runs);
    ASSERT_EQ(got.size(), c.chains.size()) << c.what;
    for (std::size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(std::get<2>(got[j]), c.chains[j]) << c.what << " piece " << j;
      if (j < c.starts.size()) { EXPECT_EQ(std::get<0>(got[j]), c.starts[j]) << c.what << " piece " << j; }
    }
  }
}

TEST_F(EqAutomationRuns, FailuresStopWithMessagesNamingTheLabel) {
  auto failure = [&](const Json& list, double duration_s, std::function<bool(const Texts&)> fail,
                     std::size_t* runs = nullptr) {
    testing::RecordingFfmpeg ffmpeg(std::move(fail));
    std::string message = "<no RenderError>";
    try {
      render(list, duration_s);
    } catch (const RenderError& e) {
      message = e.what();
    }
    if (runs) *runs = ffmpeg.runs.size();
    return message;
  };
  const Json one = Json::array({point(0.0, bands(1000, -3))});
  std::size_t runs = 0;
  EXPECT_EQ(failure(one, 2.0, [](const Texts& c) { return c.back().find("_eq_sub_2.wav") != std::string::npos; }, &runs),
            "EQ-automated sub-segment 2 failed for track submix 'track1': ffmpeg said no");
  EXPECT_EQ(runs, 4u);
  EXPECT_EQ(failure(one, 2.0, [](const Texts& c) { return c[2] == "-fflags"; }),
            "EQ-automated concat failed for track submix 'track1': ffmpeg said no");
  EXPECT_EQ(failure(one, 0.0, {}, &runs).rfind("EQ-automated concat failed for track submix 'track1': ", 0), 0u);
  EXPECT_EQ(runs, 0u);
  const Json bad = Json::array({point(0.0, bands(1000, -3)), point(1.0, Json::array({{{"freq", "1_000"}}}))});
  EXPECT_EQ(failure(bad, 2.0, {}, &runs).rfind("EQ automation of track submix 'track1' has bands that cannot be used: ", 0),
            0u);
  EXPECT_EQ(runs, 0u);
  EXPECT_EQ(failure(Json::array({{{"t_s", "soon"}}}), 2.0, {}, &runs),
            "EQ automation point 1 of track submix 'track1' cannot be used: its 't_s' is not a number of seconds");
  EXPECT_EQ(runs, 0u);
}

}  // namespace
}  // namespace kovtan::timeline_render
