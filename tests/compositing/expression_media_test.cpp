// ffmpeg itself evaluates the expressions the filter-graph compositor writes, and every frame must agree
// with the frame-by-frame path's own arithmetic within 2/255.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "common/process.h"
#include "compositing/keyframe_expr.h"
#include "compositing/keyframes.h"
#include "compositing/opacity_expr.h"

namespace kovtan::compositing {
namespace {

constexpr int kFps = 10;
constexpr int kFrames = 22;  // 2.2 s: past every last keyframe

// One byte per frame: channel `channel` of pixel (0, 0) after `filters` ran on an 8x8 white source.
std::vector<int> evaluate(const std::string& filters, const std::string& pix_fmt, int channel) {
  const std::string src = "color=c=white:s=8x8:r=" + std::to_string(kFps) + ":d=" + std::to_string(kFrames / double(kFps));
  auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", src, "-vf",
                         filters, "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"},
                        120.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  const size_t bpp = pix_fmt == "rgba" ? 4 : 1;
  const size_t frame = 64 * bpp;
  std::vector<int> out;
  for (size_t off = 0; off + frame <= r.out.size(); off += frame) {
    out.push_back(static_cast<unsigned char>(r.out[off + channel]));
  }
  return out;
}

void expect_close(const std::vector<int>& got, const std::function<double(double)>& expected_norm,
                  const std::string& what) {
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames)) << what;
  for (int n = 0; n < kFrames; ++n) {
    const double want = 255.0 * std::clamp(expected_norm(n / double(kFps)), 0.0, 1.0);
    EXPECT_LE(std::abs(got[n] - want), 2.0) << what << " frame " << n << " want " << want;
  }
}

TEST(ExpressionsInFfmpeg, CompiledKeyframesFollowTheInterpolation) {
  struct Case {
    const char* name;
    Json kfs;
  } cases[] = {
      {"linear", Json::array({{{"t", 0.3}, {"x", 0.1}}, {{"t", 1.5}, {"x", 0.9}}})},
      {"ease_in", Json::array({{{"t", 0}, {"x", 0}}, {{"t", 2}, {"x", 1}, {"ease", "ease_in"}}})},
      {"ease_out", Json::array({{{"t", 0.2}, {"x", 1}}, {{"t", 1.8}, {"x", 0.0}, {"ease", "Ease-Out"}}})},
      {"ease_in_out", Json::array({{{"t", 0}, {"x", 0.2}}, {{"t", 1}, {"x", 0.8}, {"ease", "easeInOut"}},
                                   {{"t", 1.7}, {"x", 0.4}, {"ease", "ease_in"}}})},
  };
  for (const auto& c : cases) {
    const std::string e = _compile_keyframes_to_ffmpeg_expr(c.kfs, "x", 0.0, "T");
    auto got = evaluate("format=gray,geq=lum='255*(" + e + ")'", "gray", 0);
    expect_close(got, [&](double t) { return _interp_keyframes(c.kfs, t).x; }, c.name);
  }
}

TEST(ExpressionsInFfmpeg, OpacityChainsFollowTheInterpolation) {
  struct Case {
    const char* name;
    Json kfs;
    const char* form;
  } cases[] = {
      {"fade in and out",
       Json::array({{{"t", 0.2}, {"opacity", 0}}, {{"t", 0.7}, {"opacity", 1}}, {{"t", 1.4}, {"opacity", 1}},
                    {{"t", 1.9}, {"opacity", 0}}}),
       "fade="},
      {"geq", Json::array({{{"t", 0}, {"opacity", 0.2}}, {{"t", 1}, {"opacity", 0.8}, {"ease", "ease_in_out"}},
                           {{"t", 2}, {"opacity", 0.4}, {"ease", "ease_out"}}}),
       "geq="},
      {"constant", Json::array({{{"t", 0}, {"opacity", 0.5}}}), "colorchannelmixer="},
  };
  for (const auto& c : cases) {
    const std::string chain = _opacity_chain(c.kfs, 10.0);
    ASSERT_EQ(chain.rfind(c.form, 0), 0u) << chain;
    auto got = evaluate("format=rgba," + chain, "rgba", 3);
    expect_close(got, [&](double t) { return _interp_keyframes(c.kfs, t).opacity; }, c.name);
  }
}

TEST(ExpressionsInFfmpeg, SlideOffsetMatchesTheAnimationState) {
  const Json layer = {{"animation_in", "slide"}, {"animation_in_duration_s", 0.6},
                      {"animation_out", "slide"}, {"animation_out_duration_s", 0.8}};
  const double clip = 2.0;
  const std::string e = _text_slide_offset_expr(layer, "T", clip);
  auto got = evaluate("format=gray,geq=lum='255*(" + e + ")/0.6'", "gray", 0);
  auto ease_out = [](double p) { return 1 - (1 - p) * (1 - p); };
  expect_close(got,
               [&](double t) {
                 double off = 0;
                 if (t < 0.6) off += 0.6 * (1 - ease_out(std::clamp(t / 0.6, 0.0, 1.0)));
                 if (clip - t < 0.8) off += 0.6 * (1 - ease_out(std::clamp((clip - t) / 0.8, 0.0, 1.0)));
                 return off / 0.6;
               },
               "slide");
}

}  // namespace
}  // namespace kovtan::compositing
