#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tracking/array_base64.h"
#include "tracking/fingerprint.h"
#include "tracking/fingerprint_build.h"
#include "tracking/rect_quad.h"
#include "tracking/textured_scene.h"

namespace kovtan::trackpro {
namespace {

using namespace kovtan::trackpro::testing;

std::string b64_of_zeros(std::size_t bytes) {
  const std::vector<std::uint8_t> z(bytes, 0);
  return base64_encode(z.data(), z.size());
}

// A readable record with n keypoints and m descriptors and no template.
Json record(int n = 3, int m = 3) {
  Json r = Json::object();
  r["v"] = 1;
  r["fw"] = 64;
  r["fh"] = 32;
  r["tw"] = 48;
  r["th"] = 24;
  r["n"] = n;
  r["kp"] = b64_of_zeros(8u * n);
  r["desc"] = b64_of_zeros(32u * m);
  r["hist"] = b64_of_zeros(3840);
  r["template"] = "";
  return r;
}

bool has_cause(const TrackError& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (...) {
    return true;
  }
  return false;
}

TEST(FingerprintReaderTest, ReadsAndRefusesRecords) {
  struct Case {
    std::string name;
    Json rec;
    bool readable;
    bool caused = false;  // refused with the underlying error attached
  };
  auto with = [](const char* key, Json v, Json r = record()) {
    r[key] = std::move(v);
    return r;
  };
  Json missing = record();
  missing.erase("hist");
  const Case cases[] = {
      {"plain", record(), true},
      {"fw 16", with("fw", 16), true},
      {"fh 1024", with("fh", 1024), true},
      {"fw 15", with("fw", 15), false},
      {"fw 1025", with("fw", 1025), false},
      {"tw 1025", with("tw", 1025), false},
      {"th 15", with("th", 15), false},
      {"fw as text", with("fw", "64"), true},
      {"fw as a word", with("fw", "wide"), false, true},
      {"2000 keypoints", record(2000, 2000), true},
      {"2001 keypoints", record(2001, 2001), false},
      {"unequal counts", record(10, 9), false},
      {"no keypoints", record(0, 0), true},
      {"hist of 959 values", with("hist", b64_of_zeros(3836)), false, true},
      {"hist of 961 values", with("hist", b64_of_zeros(3844)), false, true},
      {"kp not whole pairs", with("kp", b64_of_zeros(12)), false, true},
      {"desc not a text", with("desc", 5), false, true},
      {"non-ASCII base64", with("kp", "AAAA\u00e9AAA"), false, true},
      {"wrong padding", with("kp", "AAAAAAAAAAA"), false, true},
      {"missing key", missing, false, true},
      {"not a map", Json::array(), false, true},
  };
  for (const auto& c : cases) {
    try {
      Fingerprint fp(c.rec);
      EXPECT_TRUE(c.readable) << c.name;
    } catch (const TrackError& e) {
      EXPECT_FALSE(c.readable) << c.name;
      EXPECT_STREQ(e.what(), "This track's saved appearance can't be read") << c.name;
      EXPECT_EQ(has_cause(e), c.caused) << c.name;
    }
  }
}

TEST(FingerprintReaderTest, DecodingRules) {
  Json fractional_rec = record();
  fractional_rec["fw"] = 64.9;
  const Fingerprint fractional(fractional_rec);
  EXPECT_EQ(fractional.fw, 64);
  EXPECT_EQ(fractional.seed_scale, 1.0);

  // Line feeds inside base64 are skipped.
  const float xy[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  std::string kp = base64_encode(reinterpret_cast<const std::uint8_t*>(xy), sizeof xy);
  kp.insert(4, "\n");
  kp.insert(10, "\r\n");
  Json rec = record(2, 2);
  rec["kp"] = kp;
  const Fingerprint fp(rec);
  ASSERT_EQ(fp.pts.rows, 2);
  EXPECT_EQ(fp.pts.at<float>(1, 1), 4.5f);
  EXPECT_EQ(fp.hist.size(), cv::Size(32, 30));
  EXPECT_TRUE(fp.templ.empty());

  // A PNG header promising 30000 x 30000 pixels: no template, and the decoder is never asked.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  rec["template"] = base64_encode(png.data(), png.size());
  EXPECT_TRUE(Fingerprint(rec).templ.empty());
  rec["template"] = base64_encode(reinterpret_cast<const std::uint8_t*>("not an image at all"), 19);
  EXPECT_TRUE(Fingerprint(rec).templ.empty());
}

TEST(FingerprintSearchTest, PlausibilityOfFoundQuads) {
  struct Case {
    std::string name;
    Quad q;
    std::optional<double> last_area;
    bool ok;
  };
  const Case cases[] = {
      {"area 64", rect(10, 10, 8, 8), std::nullopt, true},
      {"area 63", rect(10, 10, 7, 9), std::nullopt, false},
      {"area 0.9 W H", rect(5, 0, 90, 90), std::nullopt, true},
      {"area above 0.9 W H", rect(5, 0, 90.01f, 90), std::nullopt, false},
      {"ratio 0.12", rect(10, 10, 12, 8), 800.0, true},
      {"ratio under 0.12", rect(10, 10, 12, 8), 801.0, false},
      {"ratio 8.0", rect(10, 10, 12, 8), 12.0, true},
      {"ratio over 8.0", rect(10, 10, 12, 8), 11.9, false},
      {"last area 0 skips the ratio", rect(10, 10, 12, 8), 0.0, true},
      {"centre x = W", rect(96, 10, 8, 8), std::nullopt, false},
      {"centre x = 0", rect(-4, 10, 8, 8), std::nullopt, true},
      {"centre y = H", rect(10, 86, 8, 8), std::nullopt, false},
      {"not convex", Quad{cv::Point2f(0, 0), cv::Point2f(20, 20), cv::Point2f(20, 0), cv::Point2f(0, 20)},
       std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_plausible(c.q, 100, 90, c.last_area), c.ok) << c.name;
}

TEST(FingerprintSearchTest, TemplateTrialSizes) {
  const TemplateView v = _template_view(96, 72, 1.0);
  EXPECT_EQ(v.out, cv::Size(96, 72));
  EXPECT_EQ(v.core, cv::Rect(17, 12, 62, 48));
  EXPECT_EQ(_template_view(90, 40, 0.85).out.width, 76);  // 76.5 rounds to even
  EXPECT_EQ(_template_view(70, 40, 0.85).out.width, 60);  // 59.5 rounds to even
  EXPECT_EQ(_template_view(8, 8, 0.7).out, cv::Size(8, 8));

  struct Case {
    std::vector<double> peaks;
    std::optional<std::size_t> best;
  };
  const Case cases[] = {
      {{0.7, 0.9, 0.9}, 1},        // a tie goes to the earlier trial: smaller scale, earlier angle
      {{0.0, 0.0}, std::nullopt},  // nothing above 0
      {{-0.2, 0.5, 0.4, 0.5}, 1},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_best_peak(c.peaks), c.best);
}

// Canned search answers, counting which searches ran.
class CannedFingerprint : public Fingerprint {
 public:
  CannedFingerprint(FoundQuad by_features, FoundQuad by_template)
      : Fingerprint(record()), features_(by_features), template_(by_template) {}
  FoundQuad _find_by_features(const cv::Mat&, const TrackConfig&) const override {
    ++feature_calls;
    return features_;
  }
  FoundQuad _find_by_template(const cv::Mat&, const TrackConfig&) const override {
    ++template_calls;
    return template_;
  }
  mutable int feature_calls = 0;
  mutable int template_calls = 0;

 private:
  FoundQuad features_, template_;
};

TEST(FingerprintSearchTest, FeatureAnswerIsFinal) {
  const cv::Mat gray(90, 100, CV_8U, cv::Scalar(0));
  const FoundQuad inside{rect(10, 10, 20, 20), 0.9};
  const FoundQuad outside{rect(95, 10, 20, 20), 0.9};  // convex, centre at x = 105
  const FoundQuad by_template{rect(40, 40, 20, 20), 0.7};
  struct Case {
    std::string name;
    FoundQuad features;
    double want_score;
    int template_calls;
  };
  const Case cases[] = {
      {"features found it", inside, 0.9, 0},
      {"features centred outside: no template try", outside, 0.0, 0},
      {"features found nothing", FoundQuad{}, 0.7, 1},
  };
  for (const auto& c : cases) {
    CannedFingerprint fp(c.features, by_template);
    const FoundQuad got = fp.find(gray, TrackConfig{});
    EXPECT_EQ(got.score, c.want_score) << c.name;
    EXPECT_EQ(got.quad.has_value(), c.want_score > 0.0) << c.name;
    EXPECT_EQ(fp.template_calls, c.template_calls) << c.name;
  }
}

class DrawnSquareSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    background_ = smooth_background(640, 360);
    texture_ = cell_texture(120, 11);
    seed_frame_ = draw_square(background_, texture_, {200, 170}, 0.0, 1.0, &seed_quad_);
    record_ = build_fingerprint(seed_frame_, seed_quad_);
  }
  cv::Mat background_, texture_, seed_frame_;
  Quad seed_quad_;
  Json record_;
};

TEST_F(DrawnSquareSearchTest, FindsTurnedAndScaledSquareByFeatures) {
  const Fingerprint fp(record_);
  Quad truth;
  const cv::Mat frame = draw_square(background_, texture_, {420, 190}, 20.0, 1.3, &truth);
  const FoundQuad found = fp.find(to_gray(frame), TrackConfig{}, _area(seed_quad_));
  ASSERT_TRUE(found.quad);
  EXPECT_GE(found.score, 0.65);
  EXPECT_LT(max_corner_error(*found.quad, truth), 3.0);

  // Without a template the similarity check is skipped and a feature match scores 0.75.
  Json no_template = record_;
  no_template["template"] = "";
  const FoundQuad plain = Fingerprint(no_template).find(to_gray(frame), TrackConfig{});
  ASSERT_TRUE(plain.quad);
  EXPECT_EQ(plain.score, 0.75);
}

TEST_F(DrawnSquareSearchTest, FindsTurnedAndScaledSquareByTemplate) {
  Json rec = record_;
  rec["n"] = 0;
  rec["kp"] = "";
  rec["desc"] = "";
  Fingerprint fp(rec);
  fp.seed_scale = std::sqrt(_area(seed_quad_) / (fp.tw * fp.th));  // as the track job sets it
  Quad truth;
  const cv::Mat frame = draw_square(background_, texture_, {400, 200}, 15.0, 1.2, &truth);
  const FoundQuad found = fp.find(to_gray(frame), TrackConfig{});
  ASSERT_TRUE(found.quad);
  EXPECT_GE(found.score, 0.6);
  EXPECT_LT(max_corner_error(*found.quad, truth), 3.0);
}

TEST_F(DrawnSquareSearchTest, SeedScaleShrinksTheSearchedFrame) {
  // The template was taken from a 48-px square; the target now spans 96 px. Searching a half-size frame
  // brings it back to the template's size.
  const cv::Mat small_texture = cell_texture(48, 5);
  Quad small_quad;
  const cv::Mat seed = draw_square(background_, small_texture, {100, 100}, 0.0, 1.0, &small_quad);
  Json rec = build_fingerprint(seed, small_quad);
  rec["n"] = 0;
  rec["kp"] = "";
  rec["desc"] = "";
  Fingerprint fp(rec);
  fp.seed_scale = 2.0 * std::sqrt(_area(small_quad) / (fp.tw * fp.th));
  Quad truth;
  const cv::Mat frame = draw_square(background_, small_texture, {330, 180}, 0.0, 2.0, &truth);
  const FoundQuad found = fp.find(to_gray(frame), TrackConfig{});
  ASSERT_TRUE(found.quad);
  EXPECT_LT(max_corner_error(*found.quad, truth), 3.0);
}

TEST_F(DrawnSquareSearchTest, AbsentTargetIsNotFound) {
  const Fingerprint fp(record_);
  const FoundQuad found = fp.find(to_gray(background_), TrackConfig{});
  EXPECT_FALSE(found.quad);
  EXPECT_EQ(found.score, 0.0);
  // A flat template never searches.
  Json rec = record_;
  rec["n"] = 0;
  rec["kp"] = "";
  rec["desc"] = "";
  const cv::Mat flat(360, 640, CV_8UC3, cv::Scalar(50, 60, 70));
  const Json flat_rec = build_fingerprint(flat, seed_quad_);
  EXPECT_FALSE(Fingerprint(flat_rec)._find_by_template(to_gray(seed_frame_), TrackConfig{}).quad);
}

}  // namespace
}  // namespace kovtan::trackpro
