// Stored .cube files of every kind a render meets: huge ones, ones with a declared input range, ones holding
// NaN or infinite rows; the real engine against the loopback stand-in.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "support/capsule_factory.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/video_frames.h"

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;

class RenderLutFiles : public RenderJobHarness {
 protected:
  // A payload of `clips` (each on asset a1, the band chart) with `luts` (key -> .cube text) served.
  Json payload_of(Json clips, const std::vector<std::pair<std::string, std::string>>& luts) {
    Json p = payload_with_sources(timeline_of(std::move(clips)), {{"a1", band_chart()}});
    for (const auto& [key, text] : luts) {
      p["urls"][key] = standin_.serve_bytes("lut" + std::to_string(served_++) + ".cube", text);
    }
    return p;
  }

  int served_ = 0;

  // Eight 40-pixel bands: four greys, then four colours.
  static std::string band_chart() {
    std::string graph;
    const std::vector<std::string> colours = {"0x202020", "0x606060", "0xa0a0a0", "0xe0e0e0",
                                              "0xc04040", "0x40c040", "0x4040c0", "0xc0c040"};
    for (std::size_t i = 0; i < colours.size(); ++i) {
      graph += "color=c=" + colours[i] + ":s=40x240:r=30:d=2[b" + std::to_string(i) + "];";
    }
    for (std::size_t i = 0; i < colours.size(); ++i) graph += "[b" + std::to_string(i) + "]";
    graph += "hstack=inputs=8";
    return custom_media_fixture("band_chart_2s_320x240.mp4", {"-f", "lavfi", "-i", graph, "-c:v", "libx264",
                                                                "-preset", "ultrafast", "-pix_fmt", "yuv444p"});
  }
};

// The centre colour of each band of an RGB24 frame of 320x240.
std::vector<std::array<int, 3>> band_colours(const std::vector<unsigned char>& frame) {
  std::vector<std::array<int, 3>> bands;
  for (int b = 0; b < 8; ++b) {
    const std::size_t at = (120 * 320 + b * 40 + 20) * 3;
    bands.push_back({frame[at], frame[at + 1], frame[at + 2]});
  }
  return bands;
}

// The rows of a size-n identity: with a declared domain they stand for that input range.
std::string identity_rows(int n) {
  std::string rows;
  for (int bi = 0; bi < n; ++bi) {
    for (int gi = 0; gi < n; ++gi) {
      for (int ri = 0; ri < n; ++ri) {
        rows += std::to_string(ri / double(n - 1)) + " " + std::to_string(gi / double(n - 1)) + " " +
                std::to_string(bi / double(n - 1)) + "\n";
      }
    }
  }
  return rows;
}

// Clip "c<i>", 0.2 s of the chart at `start_s` (clip i's own slot unless given), with one LUT effect.
Json lut_clip(int i, const std::string& key, double intensity, double start_s = -1) {
  Json c = clip_at(i, start_s < 0 ? i * 0.2 : start_s, 0.2);
  c["effects"] = {{{"kind", "lut"}, {"lut_key", key}, {"intensity", intensity}}};
  return c;
}

TEST_F(RenderLutFiles, ADeclaredDomainIsTheInputRangeAtFullAndNearlyFullIntensity) {
  // Identity rows over 0..2 halve every level; over -0.5..1.5 they map p to (p + 0.5) / 2. The second file
  // names its domain before its size, where ffmpeg would not see it.
  const std::string half = "LUT_3D_SIZE 17\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n" + identity_rows(17);
  const std::string shifted = "DOMAIN_MIN -0.5 -0.5 -0.5\nDOMAIN_MAX 1.5 1.5 1.5\nLUT_3D_SIZE 17\n" + identity_rows(17);
  Json clips = Json::array({lut_clip(0, "luts/half.cube", 1.0), lut_clip(1, "luts/half.cube", 0.998),
                            lut_clip(2, "luts/shifted.cube", 1.0), lut_clip(3, "luts/shifted.cube", 0.998),
                            clip_at(4, 0.8, 0.2)});
  EngineRun out = run(request(payload_of(clips, {{"luts/half.cube", half}, {"luts/shifted.cube", shifted}})));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;

  const auto frames = video_frames_rgb(output_.string(), 320, 240);
  ASSERT_GE(frames.size(), 30u);
  const auto source = band_colours(frames[27]);  // the clip without a LUT
  struct Case {
    int frame;
    const char* what;
    double scale, offset;  // expected level = (scale · source / 255 + offset) · 255
  };
  const std::vector<Case> cases = {{3, "0..2 at 1.0", 0.5, 0.0},
                                   {9, "0..2 at 0.998", 0.5, 0.0},
                                   {15, "-0.5..1.5 at 1.0", 0.5, 0.25},
                                   {21, "-0.5..1.5 at 0.998", 0.5, 0.25}};
  for (const auto& c : cases) {
    const auto got = band_colours(frames[c.frame]);
    for (int b = 0; b < 8; ++b) {
      for (int ch = 0; ch < 3; ++ch) {
        const double expected = c.scale * source[b][ch] + c.offset * 255;
        EXPECT_NEAR(got[b][ch], expected, 3) << c.what << " band " << b << " channel " << ch;
      }
    }
  }
  // Full and nearly full intensity agree within the encode's own noise.
  for (int b = 0; b < 8; ++b) {
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(band_colours(frames[3])[b][ch], band_colours(frames[9])[b][ch], 2) << "0..2 band " << b;
      EXPECT_NEAR(band_colours(frames[15])[b][ch], band_colours(frames[21])[b][ch], 2) << "-0.5..1.5 band " << b;
    }
  }
}

TEST_F(RenderLutFiles, NonFiniteRowsFailTheRenderNamingClipAndRow) {
  struct Case {
    std::string row;
    double intensity;
  };
  const std::vector<Case> cases = {{"0 nan 0", 1.0}, {"0 nan 0", 0.5}, {"0 0 inf", 1.0},
                                   {"0 0 inf", 0.5}, {"-inf 0 0", 1.0}, {"-inf 0 0", 0.5}};
  const std::string rest = "1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row + " at " + std::to_string(c.intensity));
    EngineRun out = run(request(payload_of(Json::array({lut_clip(1, "luts/bad.cube", c.intensity, 0)}),
                                           {{"luts/bad.cube", "LUT_3D_SIZE 2\n" + c.row + "\n" + rest}})));
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    EXPECT_EQ(out.events().back()["message"], "Clip 'c1': LUT entry 1 is not a finite colour: '" + c.row + "'");
    EXPECT_FALSE(fs::exists(output_));
  }
}

TEST_F(RenderLutFiles, AHugeFileFailsAtOnceAndTheLargestTableStillRenders) {
  // 300 MB in the job's media cache as the stored LUT's copy (sparse: a header, then nothing written), so no
  // download stands before the reader, which refuses it by its size at once.
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache);
  const fs::path huge = cache / (digest::sha256_hex("uploads/huge.cube|").substr(0, 40) + ".cube");
  std::ofstream(huge, std::ios::binary) << "LUT_3D_SIZE 65\n0.500000 0.500000 0.500000\n";
  fs::resize_file(huge, 300'000'000);
  const Json p = payload_with_sources(timeline_of(Json::array({lut_clip(1, "uploads/huge.cube", 0.5, 0)})),
                                      {{"a1", band_chart()}});
  EngineRun failed = run(request(p, {{"cache_dir", cache.string()}}));
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_FALSE(failed.events().empty()) << failed.err;
  EXPECT_EQ(failed.events().back().value("message", ""),
            "Clip 'c1': LUT file is too large for a 3D .cube table: 300000000 bytes, at most 33554432 are read");

  // A 65³ table, every colour to its complement, at half strength: all bands become mid-grey.
  std::string biggest = "LUT_3D_SIZE 65\n";
  for (int bi = 0; bi < 65; ++bi) {
    for (int gi = 0; gi < 65; ++gi) {
      for (int ri = 0; ri < 65; ++ri) {
        biggest += std::to_string(1 - ri / 64.0) + " " + std::to_string(1 - gi / 64.0) + " " +
                   std::to_string(1 - bi / 64.0) + "\n";
      }
    }
  }
  EngineRun ok = run(request(payload_of(Json::array({lut_clip(1, "luts/big.cube", 0.5, 0)}), {{"luts/big.cube", biggest}})));
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  for (const auto& band : band_colours(video_frame_rgb(output_.string(), 3))) {
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(band[ch], 128, 3);
  }
}

}  // namespace
}  // namespace kovtan::testing
