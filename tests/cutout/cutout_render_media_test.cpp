// The cutout loop with real ffmpeg children on the two-squares source and the generated segmenter (red is a
// person). Where a test needs the exact frames the loop wrote, the encoder is a shell that copies its input
// to the output file; where it needs a decoder that misbehaves, the decoder is a shell script.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/process.h"
#include "cutout/cutout_render.h"
#include "media_tools/frame_pick.h"
#include "support/build_cache.h"
#include "support/cutout_fixtures.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/model_script.h"
#include "support/numbered_frames.h"
#include "support/test_paths.h"
#include "support/tiny_models.h"

namespace kovtan::cutout {
namespace {

namespace fs = std::filesystem;
using testing::kLeftSquareX;
using testing::kRightSquareX;
using testing::kSquareSide;
using testing::kSquareY;

constexpr int kW = 640, kH = 360;
constexpr std::size_t kFrameBytes = std::size_t{kW} * kH * 4;
const char* kCaptureEncoder = "cat > \"$1\"";

bool is_decoder(const std::vector<std::string>& args) { return args.back() == "-"; }
bool is_encoder(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "libvpx-vp9") != args.end();
}

// Runs the decoder and/or the encoder as shell scripts (the encoder's gets the output path as $1).
process::Launcher scripted(std::optional<std::string> decoder, std::optional<std::string> encoder) {
  process::Launcher inner = process::get_launcher();
  return [=](std::vector<std::string> args, process::LaunchOptions opts) {
    if (decoder && is_decoder(args)) args = {"sh", "-c", *decoder, "sh"};
    if (encoder && is_encoder(args)) args = {"sh", "-c", *encoder, "sh", args.back()};
    return inner(std::move(args), std::move(opts));
  };
}

// A decoder script that writes `bytes` zero bytes, then `tail` (shell), e.g. "echo broke >&2; exit 1".
std::string zeros(std::size_t bytes, const std::string& tail = "") {
  return "head -c " + std::to_string(bytes) + " /dev/zero; " + tail;
}

class CutoutLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/cutout-loop");
    source_ = testing::two_red_squares_video();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string out() const { return dir_ + "/cutout.webm"; }
  // Frames the loop handed to the capturing encoder.
  std::vector<std::string> written() const {
    const std::string all = testing::read_whole_file(out());
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + kFrameBytes <= all.size(); at += kFrameBytes) frames.push_back(all.substr(at, kFrameBytes));
    EXPECT_EQ(all.size() % kFrameBytes, 0u);
    return frames;
  }
  // The decoder's own frames for the range.
  std::vector<std::string> decoded(double in_s, double out_s) const {
    const PlanOrFailure planned = _decode_plan(source_, in_s, out_s, 30);
    EXPECT_TRUE(planned.plan) << planned.failure;
    const process::RunResult r = process::run(_decoder_command(source_, in_s, kW, kH, 30, *planned.plan), 60);
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + kFrameBytes <= r.out.size(); at += kFrameBytes) frames.push_back(r.out.substr(at, kFrameBytes));
    return frames;
  }

  PersonSegmenter segmenter_{testing::tiny_model("segmenter_red")};
  std::string dir_, source_;
};

unsigned char alpha_at(const std::string& frame, int x, int y) { return frame[(std::size_t(y) * kW + x) * 4 + 3]; }

// Alpha of every pixel of the frame, except the edges of the squares (the segmenter's resizing blurs them).
void expect_alpha(const std::string& frame, bool left_kept, bool right_kept, const std::optional<Crop>& crop) {
  int wrong = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      auto inside = [&](int sx, int margin) {
        return x >= sx + margin && x < sx + kSquareSide - margin && y >= kSquareY + margin &&
               y < kSquareY + kSquareSide - margin;
      };
      const unsigned char a = alpha_at(frame, x, y);
      if (crop && (x < crop->cx0 || x >= crop->cx1 || y < crop->cy0 || y >= crop->cy1)) {
        wrong += a != 0;  // outside the crop: always transparent
      } else if (inside(kLeftSquareX, 4)) {
        wrong += a != (left_kept ? 255 : 0);
      } else if (inside(kRightSquareX, 4)) {
        wrong += a != (right_kept ? 255 : 0);
      } else if (!inside(kLeftSquareX, -4) && !inside(kRightSquareX, -4)) {
        wrong += a != 0;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The colour bytes are the decoder's, alpha or not.
void expect_colours(const std::vector<std::string>& written, const std::vector<std::string>& decoded) {
  ASSERT_EQ(written.size(), decoded.size());
  for (std::size_t f = 0; f < written.size(); ++f) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < kFrameBytes; ++i) differ += i % 4 != 3 && written[f][i] != decoded[f][i];
    EXPECT_EQ(differ, 0u) << "frame " << f;
  }
}

TEST_F(CutoutLoop, AlphaFromTheSegmenterInsideTheCropOnly) {
  const SeedBox left{92, 132, 188, 228};
  ASSERT_EQ(_crop_for(left, kW, kH), (Crop{56, 96, 224, 264}));
  struct Case {
    const char* name;
    std::optional<SeedBox> seed;
    bool available;
    bool left_kept, right_kept;
  };
  const std::vector<Case> cases = {
      {"whole frames", std::nullopt, true, true, true},
      {"a crop around the left square", left, true, true, false},
      {"a seed box off the frame: whole frames", SeedBox{660, 100, 700, 200}, true, true, true},
      {"no mask from the segmenter: transparent frames", std::nullopt, false, false, false},
  };
  const std::vector<std::string> source_frames = decoded(0.5, 0.7);
  ASSERT_EQ(source_frames.size(), 6u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedLauncher capture(scripted(std::nullopt, kCaptureEncoder));
    PersonSegmenter unavailable("/nonexistent/seg.onnx");
    const CutoutResult r = render_person_cutout(source_, 0.5, 0.7, kW, kH, 30, out(), c.seed, nullptr,
                                                c.available ? &segmenter_ : &unavailable);
    EXPECT_EQ(r, (CutoutResult{true, std::nullopt, 6}));
    const std::vector<std::string> frames = written();
    expect_colours(frames, source_frames);
    const std::optional<Crop> crop = c.seed ? _crop_for(*c.seed, kW, kH) : std::nullopt;
    for (const std::string& f : frames) expect_alpha(f, c.left_kept, c.right_kept, crop);
  }
}

TEST_F(CutoutLoop, EachCallStartsTheSmoothingAfresh) {
  testing::ScopedLauncher capture(scripted(std::nullopt, kCaptureEncoder));
  ASSERT_TRUE(render_person_cutout(source_, 0, 0.2, kW, kH, 30, out(), std::nullopt, nullptr, &segmenter_).success);
  const std::vector<std::string> first = written();
  ASSERT_TRUE(render_person_cutout(source_, 0, 0.2, kW, kH, 30, out(), std::nullopt, nullptr, &segmenter_).success);
  EXPECT_EQ(written(), first);
}

TEST_F(CutoutLoop, RealEncoderWritesVp9WithAlpha) {
  std::vector<double> progress;
  const CutoutResult r = render_person_cutout(source_, 1.0, 1.5, kW, kH, 30, out(), SeedBox{92, 132, 188, 228},
                                              [&](double f) { progress.push_back(f); }, &segmenter_);
  EXPECT_EQ(r, (CutoutResult{true, std::nullopt, 15}));
  EXPECT_EQ(progress.size(), 15u);
  EXPECT_EQ(progress.back(), 1.0);
  const testing::ProbeInfo info = testing::probe(out());
  EXPECT_EQ(info.vcodec, "vp9");
  EXPECT_EQ(info.frames, 15);
  EXPECT_FALSE(info.has_audio);
  const std::vector<std::string> frames = testing::vp9_rgba_frames(out(), kW, kH);
  ASSERT_EQ(frames.size(), 15u);
  for (const std::string& f : frames) {
    EXPECT_GT(alpha_at(f, 140, 180), 240);  // left square
    EXPECT_LT(alpha_at(f, 480, 180), 16);   // right square
    EXPECT_LT(alpha_at(f, 320, 30), 16);    // background
  }
}

TEST_F(CutoutLoop, DecoderAndEncoderOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> decoder, encoder;
    double in_s, out_s;
    bool success;
    std::string error;
    long long frames;
    std::vector<double> progress;
  };
  const std::string quiet_encoder = "cat > /dev/null; echo 'encoder broke' >&2; exit 1";
  const std::vector<Case> cases = {
      {"two and a half frames: the half is dropped", zeros(kFrameBytes * 5 / 2), kCaptureEncoder, 0, 1 / 30.0 * 10,
       true, "", 2, {0.1, 0.2}},
      {"more frames than the range holds", zeros(kFrameBytes * 12), kCaptureEncoder, 0, 1 / 3.0, true, "", 12,
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.0, 1.0}},
      {"a decoder that fails after 5 frames", zeros(kFrameBytes * 5, "echo 'decoder broke' >&2; exit 1"),
       kCaptureEncoder, 0, 1, false, "cutout decode failed: Couldn't read this video", 5,
       {1 / 30.0, 2 / 30.0, 3 / 30.0, 4 / 30.0, 5 / 30.0}},
      {"no frame", "echo 'nothing here' >&2; exit 1", kCaptureEncoder, 0, 1, false,
       "no frames decoded from source: Couldn't read this video", 0, {}},
      {"no frame and a failing encoder: the encoder's failure", "exit 1", quiet_encoder, 0, 1, false,
       "cutout encode failed: Couldn't write the cutout", 0, {}},
      {"an encoder that fails at the end", std::nullopt, quiet_encoder, 0, 0.1, false,
       "cutout encode failed: Couldn't write the cutout", 3, {1 / 3.0, 2 / 3.0, 1.0}},
      {"an encoder that writes no file", std::nullopt, "cat > /dev/null", 0, 0.1, false,
       "cutout encode failed: Couldn't write the cutout", 3, {1 / 3.0, 2 / 3.0, 1.0}},
      {"a range past the source's end", std::nullopt, std::nullopt, 5, 6, false,
       "no frames decoded from source: Couldn't read this video", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out());
    testing::ScopedLauncher swap(scripted(c.decoder, c.encoder));
    std::vector<double> progress;
    const CutoutResult r = render_person_cutout(source_, c.in_s, c.out_s, kW, kH, 30, out(), std::nullopt,
                                                [&](double f) { progress.push_back(f); }, &segmenter_);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.error.value_or(""), c.error);
    EXPECT_EQ(r.frame_count, c.frames);
    ASSERT_EQ(progress.size(), c.progress.size());
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], c.progress[i]) << i;
  }
}

// With the whole range asked for (as the engine's cutout asks), a decoder that ends with status 0 short of
// what the source holds for the range is a failure; a range that runs past the source's end is not.
TEST_F(CutoutLoop, ShortOfTheRangeFailsWhenTheSourceHoldsMore) {
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> decoder;  // writes kW x kH frames; real decoders run at 160 x 90
    double in_s, out_s;
    bool success;
    std::string error_start, error_has;
    long long min_frames, max_frames;
  };
  const std::string empty_output = "cat > /dev/null; : > \"$1\"";
  const std::vector<Case> cases = {
      {"a file cut to half its bytes", testing::red_square_half_file(), std::nullopt, 0, 4, false,
       "cutout decode failed: the source ended after ", " of 120 frames", 20, 100},
      {"the whole file", testing::red_square_front_indexed_video(), std::nullopt, 0, 4, true, "", "", 120, 120},
      {"a range that runs past the source's end", testing::red_square_front_indexed_video(), std::nullopt, 3, 5,
       true, "", "", 29, 31},
      {"a decoder that stops early without an error", source_, zeros(kFrameBytes * 5 / 2), 0, 1 / 3.0, false,
       "cutout decode failed: the source ended after 2 of 10 frames", "", 2, 2},
      {"one frame short: rate conversion's slack", source_, zeros(kFrameBytes * 9), 0, 1 / 3.0, true, "", "", 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out());
    testing::ScopedLauncher swap(scripted(c.decoder, empty_output));
    const int w = c.decoder ? kW : 160, h = c.decoder ? kH : 90;
    const CutoutResult r =
        render_person_cutout(c.source, c.in_s, c.out_s, w, h, 30, out(), std::nullopt, nullptr, &segmenter_, true);
    const std::string error = r.error.value_or("");
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
    EXPECT_GE(r.frame_count, c.min_frames);
    EXPECT_LE(r.frame_count, c.max_frames);
  }
}

std::string numbered_ts(const std::string& name, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"-i", testing::numbered_frames_fixture("30", 60), "-c:v", "libx264", "-preset",
                                   "ultrafast", "-g", "15", "-keyint_min", "15", "-sc_threshold", "0"};
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return testing::custom_media_fixture(name, args);
}

// Numbered frames with a variable rate: frame n starts at vfr_start_s(n) (0, 35, 95 and 160 ms of every
// 200 ms).
double vfr_start_s(int n) {
  constexpr double kOffsets[] = {0.0, 0.035, 0.095, 0.16};
  return (n / 4) * 0.2 + kOffsets[n % 4];
}
std::string numbered_vfr() {
  return testing::custom_media_fixture(
      "numbered_vfr.mp4",
      {"-i", testing::numbered_frames_fixture("30", 40), "-vf",
       "setpts='(floor(N/4)*0.2+if(eq(mod(N,4),0),0,if(eq(mod(N,4),1),0.035,if(eq(mod(N,4),2),0.095,0.16))))/TB'",
       "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-enc_time_base", "1/1000"});
}

std::vector<int> run_of(int first, int count) {
  std::vector<int> v(count);
  for (int k = 0; k < count; ++k) v[k] = first + k;
  return v;
}

// Output frame k shows the source frame the render's rule names (the last that starts at or before the
// frame's time plus half a frame): an in point 0.3 of a frame into frame 15 keeps it, 0.7 starts with
// frame 16. Every frame of the range comes, also from MPEG-TS with in points off its key frames (every 15
// frames) and timestamps that start at 10 s, from a turned picture and from a variable rate.
TEST_F(CutoutLoop, FramesOnTheSourcesClock) {
  const std::string mp4 = testing::numbered_frames_fixture("30", 60);
  const std::string ts = numbered_ts("numbered_gop15_at_0s.ts", {"-muxdelay", "0", "-muxpreload", "0"});
  const std::string ts_at_10 =
      numbered_ts("numbered_gop15_at_10s.ts", {"-muxdelay", "0", "-muxpreload", "0", "-output_ts_offset", "10"});
  const std::string turned =
      testing::custom_media_fixture("numbered_turned_180.mp4", {"-i", mp4, "-c", "copy", "-metadata:s:v:0", "rotate=180"});
  // Upside down, the units stand where the tens stood.
  std::vector<int> turned_want = run_of(15, 15);
  for (int& n : turned_want) n = n % 10 * 10 + n / 10;
  // The variable rate's frames by the shared rule: its stated rate is 200 fps, so the reach is 2.5 ms.
  std::vector<double> starts;
  for (int n = 0; n < 40; ++n) starts.push_back(vfr_start_s(n));
  std::vector<int> vfr_want;
  for (int k = 0; k < 15; ++k) {
    vfr_want.push_back(static_cast<int>(*frame_pick::pick_frame(starts, 0.11 + k / 30.0, 0.0025)));
  }
  struct Case {
    const char* name;
    std::string source;
    double in_s, out_s;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"0.3 of a frame in", mp4, 15.3 / 30, 30.3 / 30, run_of(15, 15)},
      {"0.7 of a frame in", mp4, 15.7 / 30, 30.7 / 30, run_of(16, 15)},
      {"MPEG-TS from 0.5 s", ts, 0.5, 1.0, run_of(15, 15)},
      {"MPEG-TS from 0.6 s, past a key frame", ts, 0.6, 1.5, run_of(18, 27)},
      {"MPEG-TS from 10 s, 0.3 of a frame in", ts_at_10, 15.3 / 30, 1.0, run_of(15, 15)},
      {"MPEG-TS from 10 s, from 0.6 s, past a key frame", ts_at_10, 0.6, 1.5, run_of(18, 27)},
      {"turned upside down", turned, 15.3 / 30, 30.3 / 30, turned_want},
      {"a variable rate", numbered_vfr(), 0.11, 0.61, vfr_want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out());
    const CutoutResult r =
        render_person_cutout(c.source, c.in_s, c.out_s, 320, 180, 30, out(), std::nullopt, nullptr, &segmenter_, true);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    const std::vector<int> shown = testing::shown_frame_numbers(out());
    EXPECT_EQ(shown, c.want) << testing::frame_runs(shown);
    EXPECT_EQ(r.frame_count, static_cast<long long>(c.want.size()));
  }
}

// The two squares as BT.709 SDR (tagged so), and the same picture stored as HDR: PQ BT.2020 at 10 bits with
// its content light level at 100 cd/m2, and HLG BT.2020 with SDR white at a tenth of its peak.
std::string squares_bt709() {
  return testing::custom_media_fixture(
      "two_squares_bt709.mp4",
      {"-i", testing::two_red_squares_video(), "-t", "0.5", "-vf", "scale=in_color_matrix=bt601:out_color_matrix=bt709",
       "-c:v", "libx264", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
}
std::string squares_hdr(const std::string& name, const std::string& transfer, const std::string& peak,
                        const std::string& x265) {
  return testing::custom_media_fixture(
      name, {"-i", squares_bt709(), "-vf",
             "zscale=min=709:pin=709:tin=709:rin=tv:m=709:p=709:t=linear:npl=100,format=gbrpf32le,zscale=p=2020:t=" +
                 transfer + ":m=2020_ncl:r=tv:npl=" + peak + ",format=yuv420p10le",
             "-c:v", "libx265", "-x265-params", x265 + "log-level=error", "-color_primaries", "bt2020", "-color_trc",
             transfer, "-colorspace", "bt2020nc"});
}
// A 48 px red square on blue moving 4 px a field, as 30i top field first, and as its progressive twin (the
// instants of the top fields).
std::vector<std::string> moving_square(const std::string& tail) {
  return {"-f", "lavfi", "-i", "color=c=blue:s=320x180:r=60:d=0.5", "-f", "lavfi", "-i", "color=c=red:s=48x48:r=60",
          "-filter_complex", "[0][1]overlay=x=40+4*n:y=66:shortest=1," + tail};
}
std::string moving_square_interlaced() {
  std::vector<std::string> args = moving_square("tinterlace=mode=interleave_top,setfield=tff");
  args.insert(args.end(), {"-c:v", "libx264", "-flags", "+ilme+ildct", "-top", "1", "-field_order", "tt"});
  return testing::custom_media_fixture("moving_square_30i.mp4", args);
}
std::string moving_square_progressive() {
  std::vector<std::string> args = moving_square("framestep=2");
  args.insert(args.end(), {"-c:v", "libx264", "-r", "30"});
  return testing::custom_media_fixture("moving_square_30p.mp4", args);
}

struct CutStats {
  double opaque_share = 0;      // of all pixels, alpha above half
  std::array<int, 3> red{}, blue{};  // colour in a square and in the background, of the middle frame
  int edge_spread = 0;          // how far the square's left edge moves from row to row in the middle frame
};
CutStats cut_stats(const std::string& webm, int w, int h, cv::Point red_at, cv::Point blue_at, int edge_rows_from,
                   int edge_rows_to) {
  const std::vector<std::string> frames = testing::vp9_rgba_frames(webm, w, h);
  CutStats st;
  if (frames.empty()) return st;
  long opaque = 0;
  for (const std::string& f : frames) {
    for (std::size_t i = 3; i < f.size(); i += 4) opaque += static_cast<unsigned char>(f[i]) > 127;
  }
  st.opaque_share = static_cast<double>(opaque) / (static_cast<double>(frames.size()) * w * h);
  const std::string& mid = frames[frames.size() / 2];
  auto px = [&](int x, int y, int c) { return static_cast<int>(static_cast<unsigned char>(mid[(y * w + x) * 4 + c])); };
  for (int c = 0; c < 3; ++c) st.red[c] = px(red_at.x, red_at.y, c), st.blue[c] = px(blue_at.x, blue_at.y, c);
  int lo = w, hi = 0;
  for (int y = edge_rows_from; y < edge_rows_to; ++y) {
    int x = 0;
    while (x < w && px(x, y, 0) < 128) ++x;
    lo = std::min(lo, x), hi = std::max(hi, x);
  }
  st.edge_spread = hi - lo;
  return st;
}

// HDR and interlaced sources are cut out as their progressive BT.709 SDR twins are: the segmenter sees the
// same picture, so the same share is kept, in the same colours, with straight edges.
TEST_F(CutoutLoop, HdrAndInterlacedSourcesAsTheirSdrTwins) {
  struct Case {
    const char* name;
    std::string source, twin;
    int w, h;
    cv::Point red_at, blue_at;
    int edge_from, edge_to;
  };
  const std::string sdr = squares_bt709();
  const Case cases[] = {
      {"PQ", squares_hdr("two_squares_pq.mp4", "smpte2084", "100", "max-cll=100,100:"), sdr, 320, 180, {70, 90},
       {10, 10}, 70, 110},
      {"HLG", squares_hdr("two_squares_hlg.mp4", "arib-std-b67", "1000", ""), sdr, 320, 180, {70, 90}, {10, 10}, 70,
       110},
      {"30i top field first", moving_square_interlaced(), moving_square_progressive(), 320, 180, {100, 90}, {10, 10},
       70, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutStats got[2];
    for (int k = 0; k < 2; ++k) {
      fs::remove(out());
      const CutoutResult r = render_person_cutout(k ? c.twin : c.source, 0, 0.3, c.w, c.h, 30, out(), std::nullopt,
                                                  nullptr, &segmenter_, true);
      ASSERT_TRUE(r.success) << r.error.value_or("");
      got[k] = cut_stats(out(), c.w, c.h, c.red_at, c.blue_at, c.edge_from, c.edge_to);
    }
    const CutStats& cut = got[0];
    const CutStats& twin = got[1];
    EXPECT_GT(twin.opaque_share, 0.01);
    EXPECT_NEAR(cut.opaque_share, twin.opaque_share, 0.1 * twin.opaque_share);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(cut.red[ch], twin.red[ch], 12) << "red, channel " << ch;
      EXPECT_NEAR(cut.blue[ch], twin.blue[ch], 12) << "blue, channel " << ch;
    }
    EXPECT_LE(cut.edge_spread, twin.edge_spread + 1);
  }
}

TEST_F(CutoutLoop, AnEncoderThatGoesAwayFailsTheWrite) {
  testing::ScopedLauncher swap(scripted(std::nullopt, "exec 0<&-; sleep 0.2"));
  EXPECT_THROW(render_person_cutout(source_, 0, 1, kW, kH, 30, out(), std::nullopt, nullptr, &segmenter_), Error);
}

TEST_F(CutoutLoop, NoSegmenterAndNoModelStartsNothing) {
  const std::string empty = testing::make_unique_dir(dir_ + "/no-models");
  testing::ScopedEnv models("KOVTAN_MODELS_DIR", empty);
  testing::LaunchRecorder launches;
  EXPECT_EQ(render_person_cutout(source_, 0, 1, kW, kH, 30, out()),
            (CutoutResult{false, "person segmentation model unavailable", 0}));
  EXPECT_EQ(launches.count(), 0u);
  EXPECT_FALSE(fs::exists(out()));
}

}  // namespace
}  // namespace kovtan::cutout
