// What phones and cameras record, rendered by the real engine: HDR (PQ, HLG) 10-bit sources, SD BT.601 beside
// HD BT.709, and interlaced camcorder and broadcast files, on the base track and as layers of both
// compositors. Every export must be progressive BT.709 SDR, tagged so, and show each clip as ffmpeg's own
// conversion of that clip does (tone mapping, matrix, bwdif), read back from the delivered file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/video_frames.h"

namespace kovtan::testing {
namespace {

using Rgb = std::vector<int>;
using Frame = std::vector<unsigned char>;

// Four flat stripes left to right: 75 % white, red, green and blue, one second at 25 fps, then `then`.
std::vector<std::string> stripes(int width, int height, const std::string& then = "") {
  const std::string size = ":s=" + std::to_string(width / 4) + "x" + std::to_string(height) + ":r=25:d=1";
  return {"-f",   "lavfi", "-i", "color=0xBFBFBF" + size, "-f", "lavfi", "-i", "color=0xBF0000" + size,
          "-f",   "lavfi", "-i", "color=0x00BF00" + size, "-f", "lavfi", "-i", "color=0x0000BF" + size,
          "-filter_complex", "[0][1][2][3]hstack=4" + (then.empty() ? "" : "," + then)};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An SD file as most SD cameras write it: BT.601 values, no colour tags.
std::string sd_bt601() {
  return custom_media_fixture("stripes_sd601_320x240.mp4",
                              plus(stripes(320, 240), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
}

// An HD file written and tagged BT.709.
std::string hd_bt709() {
  return custom_media_fixture(
      "stripes_hd709_1280x720.mp4",
      plus(stripes(1280, 720, "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p"),
           {"-c:v", "libx264", "-preset", "ultrafast", "-color_primaries", "bt709", "-color_trc", "bt709",
            "-colorspace", "bt709"}));
}

// 10-bit BT.2020 HDR as phones record it: PQ in HEVC, HLG in H.264.
std::string hdr(const std::string& transfer) {
  const bool pq = transfer == "smpte2084";
  return custom_media_fixture(
      pq ? "stripes_pq_hevc_320x180.mp4" : "stripes_hlg_h264_320x180.mp4",
      plus(stripes(320, 180),
           {"-pix_fmt", "yuv420p10le", "-c:v", pq ? "libx265" : "libx264", pq ? "-x265-params" : "-preset",
            pq ? "log-level=error" : "ultrafast", "-color_primaries", "bt2020", "-color_trc", transfer, "-colorspace",
            "bt2020nc"}));
}

// Frame `index` of `path` after `filters` (none: as ffmpeg decodes it, by the file's tags), as RGB24.
Frame frame_through(const std::string& path, const std::string& filters, int index) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-vf"};
  args.push_back((filters.empty() ? "" : filters + ",") + "select=eq(n\\," + std::to_string(index) + ")");
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  const process::RunResult r = process::run(args, 120.0);
  if (r.returncode != 0 || r.out.empty()) throw std::runtime_error("cannot read " + path + ": " + r.err);
  return Frame(r.out.begin(), r.out.end());
}

// ffmpeg's own conversion of PQ or HLG to BT.709 SDR: linear light, hable, BT.709.
const std::string kToneMapped =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

// The average colour of the 5x5 box around (x, y).
Rgb colour_at(const Frame& rgb, int width, int x, int y) {
  Rgb sum = {0, 0, 0};
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      for (int c = 0; c < 3; ++c) sum[c] += rgb[(static_cast<std::size_t>(y + dy) * width + x + dx) * 3 + c];
    }
  }
  for (int& v : sum) v = (v + 12) / 25;
  return sum;
}

// The stripes' centres on a row of a frame whose stripes span [x0, x0 + span).
std::vector<Rgb> stripe_colours(const Frame& rgb, int width, int x0, int span, int y) {
  std::vector<Rgb> out;
  for (int k = 0; k < 4; ++k) out.push_back(colour_at(rgb, width, x0 + span * (2 * k + 1) / 8, y));
  return out;
}

int worst_difference(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  int worst = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[k][c] - b[k][c]));
  }
  return worst;
}

std::string text_of(const std::vector<Rgb>& colours) {
  std::string t;
  for (const Rgb& c : colours) t += "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ") ";
  return t;
}

// The export's colour tags and pixel format as ffprobe reads them.
std::string colour_tags(const std::string& path) {
  const process::RunResult r =
      process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                    "stream=color_primaries,color_transfer,color_space,color_range,pix_fmt,field_order", "-of",
                    "default=nw=1:nk=1", path},
                   30.0);
  std::string t = r.out;
  for (char& c : t) c = c == '\n' ? ' ' : c;
  return t;
}

const std::string kExportTags = "yuv420p tv bt709 bt709 bt709 progressive ";

Json timeline(int width, int height, double fps, Json tracks) {
  return {{"_id", "tl_conform"}, {"width", width}, {"height", height}, {"fps", fps}, {"tracks", std::move(tracks)}};
}

Json base_track(Json clips) { return {{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", std::move(clips)}}; }

// A half-size picture-in-picture layer of `asset` over the whole second; `frame_by_frame` adds a mask, which
// sends the layer to the frame-by-frame compositor.
Json layer_track(const std::string& asset, bool frame_by_frame) {
  Json layer = clip("pip", asset, 0.0, 1.0, 0.0, {{"keyframes", {{{"t", 0}, {"scale", 0.5}}}}});
  if (frame_by_frame) layer["mask"] = {{"shape", "rounded_rect"}};
  return {{"id", "pip"}, {"kind", "overlay"}, {"index", 1}, {"clips", Json::array({layer})}};
}

class PictureConformRender : public RenderJobHarness {};

TEST_F(PictureConformRender, EachClipOfOneTrackLooksAsItsOwnConversionShowsIt) {
  // Two one-second clips on one 320x240 track; every clip's stripes span the frame's width.
  struct Source {
    std::string asset, path, reference;  // reference: ffmpeg's own filters to BT.709 SDR
    int tolerance;
  };
  const Source sd{"sd", sd_bt601(), "", 4}, hd{"hd", hd_bt709(), "", 4}, pq{"pq", hdr("smpte2084"), kToneMapped, 12},
      hlg{"hlg", hdr("arib-std-b67"), kToneMapped, 12};
  const struct {
    Source first, second;
  } cases[] = {{sd, hd}, {hd, sd}, {pq, hd}, {hd, hlg}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.asset + " then " + c.second.asset);
    const Json clips = Json::array({clip("c1", c.first.asset, 0.0, 1.0, 0.0), clip("c2", c.second.asset, 0.0, 1.0, 1.0)});

    const EngineRun out = run(request(payload_with_sources(timeline(320, 240, 25, Json::array({base_track(clips)})),
                                                           {{c.first.asset, c.first.path}, {c.second.asset, c.second.path}})));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(colour_tags(output_.string()), kExportTags);
    EXPECT_EQ(probe(output_.string()).frames, 50);
    for (const auto& [source, frame] : {std::pair{c.first, 12}, std::pair{c.second, 37}}) {
      const std::vector<Rgb> got = stripe_colours(video_frame_rgb(output_.string(), frame), 320, 0, 320, 120);
      const int source_w = probe(source.path).width, source_h = probe(source.path).height;
      const std::vector<Rgb> want =
          stripe_colours(frame_through(source.path, source.reference, 0), source_w, 0, source_w, source_h / 2);
      EXPECT_LE(worst_difference(got, want), source.tolerance)
          << source.asset << ": got " << text_of(got) << "want " << text_of(want);
    }
  }
}

TEST_F(PictureConformRender, LayersOfOtherStandardsLookAsTheirOwnConversionShowsThem) {
  // A BT.709 HD base with a half-size layer (160 pixels wide, centred), on the filter graph and drawn frame by
  // frame.
  const struct {
    std::string asset, path, reference;
    int tolerance;
    bool frame_by_frame;
  } layers[] = {{"pq", hdr("smpte2084"), kToneMapped, 12, false},
                {"pq", hdr("smpte2084"), kToneMapped, 12, true},
                {"hlg", hdr("arib-std-b67"), kToneMapped, 12, false},
                {"sd", sd_bt601(), "", 4, true}};
  for (const auto& l : layers) {
    SCOPED_TRACE(l.asset + (l.frame_by_frame ? " drawn frame by frame" : " in the filter graph"));
    const Json tracks = Json::array({base_track(Json::array({clip("b", "hd", 0.0, 1.0, 0.0)})),
                                     layer_track(l.asset, l.frame_by_frame)});

    const EngineRun out =
        run(request(payload_with_sources(timeline(320, 240, 25, tracks), {{"hd", hd_bt709()}, {l.asset, l.path}})));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(colour_tags(output_.string()), kExportTags);
    const Frame shown = video_frame_rgb(output_.string(), 12);
    const std::vector<Rgb> got = stripe_colours(shown, 320, 80, 160, 120);
    const int source_w = probe(l.path).width, source_h = probe(l.path).height;
    const std::vector<Rgb> want =
        stripe_colours(frame_through(l.path, l.reference, 0), source_w, 0, source_w, source_h / 2);
    EXPECT_LE(worst_difference(got, want), l.tolerance) << "got " << text_of(got) << "want " << text_of(want);
    // The base above the layer (letterboxed from 30 to 210) keeps its own colours.
    const std::vector<Rgb> base_got = stripe_colours(shown, 320, 0, 320, 40);
    const std::vector<Rgb> base_want = stripe_colours(frame_through(hd_bt709(), "", 0), 1280, 0, 1280, 40);
    EXPECT_LE(worst_difference(base_got, base_want), 4) << "got " << text_of(base_got) << "want " << text_of(base_want);
  }
}

// Fine detail moving across the whole picture at the field rate, woven into interlaced frames: `scan` "tff"
// or "bff", written by `codec` into `format` (TS or PS) with interlaced coding.
std::string interlaced(const std::string& name, const std::string& field_rate, const std::string& size,
                       const std::string& scan, const std::string& codec, const std::string& format) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + field_rate + ":duration=1,scroll=h=0.01",
                                   "-vf", "interlace=scan=" + scan + ":lowpass=off", "-c:v", codec, "-flags",
                                   "+ildct+ilme", "-top", scan == "tff" ? "1" : "0", "-b:v", "4M"};
  if (codec == "libx264") args.insert(args.end(), {"-x264-params", scan == "tff" ? "tff=1" : "bff=1"});
  args.insert(args.end(), {"-an", "-f", format});
  return custom_media_fixture(name, args);
}

// Woven fields of a moving picture make rows alternate: a row brighter (or darker) than both its neighbours.
// The mean, over the box [x0, x1) x [y0, y1) of green, of how far a row stands out from the nearer of its two
// neighbours where it stands out from both; an edge of a progressive picture rises or falls through a row.
double combing(const Frame& rgb, int width, int x0, int y0, int x1, int y1) {
  double sum = 0;
  long n = 0;
  for (int y = y0 + 1; y < y1 - 1; ++y) {
    for (int x = x0; x < x1; ++x) {
      auto green = [&](int yy) { return static_cast<int>(rgb[(static_cast<std::size_t>(yy) * width + x) * 3 + 1]); };
      const int above = green(y) - green(y - 1), below = green(y) - green(y + 1);
      if ((above > 0 && below > 0) || (above < 0 && below < 0)) sum += std::min(std::abs(above), std::abs(below));
      ++n;
    }
  }
  return sum / n;
}

// The mean combing of frames 5 to 19 over the box.
double mean_combing(const std::vector<Frame>& frames, int width, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int f = 5; f < 20; ++f) sum += combing(frames.at(f), width, x0, y0, x1, y1);
  return sum / 15;
}

TEST_F(PictureConformRender, InterlacedSourcesComeOutWithoutCombing) {
  const struct {
    std::string name, path;
    int width, height;
    double fps;
    std::string parity;
    bool as_layers;  // also as a layer on each compositor
  } sources[] = {
      {"25i top first H.264 TS", interlaced("i25_tff_h264_352x288.ts", "50", "352x288", "tff", "libx264", "mpegts"),
       352, 288, 25, "tff", true},
      {"25i bottom first MPEG-2 PS", interlaced("i25_bff_mpeg2_352x288.mpg", "50", "352x288", "bff", "mpeg2video", "vob"),
       352, 288, 25, "bff", false},
      {"29.97i bottom first H.264 TS",
       interlaced("i2997_bff_h264_352x240.ts", "60000/1001", "352x240", "bff", "libx264", "mpegts"), 352, 240, 29.97,
       "bff", false},
      {"29.97i top first MPEG-2 PS",
       interlaced("i2997_tff_mpeg2_352x240.mpg", "60000/1001", "352x240", "tff", "mpeg2video", "vob"), 352, 240, 29.97,
       "tff", true},
  };
  for (const auto& s : sources) {
    const int w = s.width, h = s.height;
    const int frames = static_cast<int>(std::lround(s.fps));
    const std::string bwdif = "bwdif=mode=send_frame:parity=" + s.parity + ":deint=all";
    const double woven = mean_combing(video_frames_rgb(s.path, w, h), w, 0, 0, w, h);
    // As the base clip at the source's own size, and as a centred half-size layer on both compositors.
    const struct {
      const char* where;
      Json tracks;
      std::string reference;  // ffmpeg's bwdif, fitted as the export fits it
      int x0, y0, x1, y1;
    } placements[] = {
        {"base clip", Json::array({base_track(Json::array({clip("i", "i", 0.0, 1.0, 0.0)}))}), bwdif, 0, 0, w, h},
        {"layer in the filter graph",
         Json::array({base_track(Json::array({clip("b", "hd", 0.0, 1.0, 0.0)})), layer_track("i", false)}),
         bwdif + ",scale=iw/2:ih/2", w / 4 + 4, h / 4 + 4, 3 * w / 4 - 4, 3 * h / 4 - 4},
        {"layer drawn frame by frame",
         Json::array({base_track(Json::array({clip("b", "hd", 0.0, 1.0, 0.0)})), layer_track("i", true)}),
         bwdif + ",scale=iw/2:ih/2", w / 4 + 12, h / 4 + 12, 3 * w / 4 - 12, 3 * h / 4 - 12},
    };
    for (const auto& p : placements) {
      if (!s.as_layers && p.x0 > 0) continue;
      SCOPED_TRACE(s.name + std::string(" as ") + p.where);
      const EngineRun out =
          run(request(payload_with_sources(timeline(w, h, s.fps, p.tracks), {{"i", s.path}, {"hd", hd_bt709()}})));

      ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
      EXPECT_EQ(colour_tags(output_.string()), kExportTags);
      const std::vector<Frame> got = video_frames_rgb(output_.string(), w, h);
      EXPECT_EQ(static_cast<int>(got.size()), frames);
      // The reference's frames, cut to the box the export shows them in.
      const process::RunResult ref = process::run(
          {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", s.path, "-vf", p.reference, "-f", "rawvideo",
           "-pix_fmt", "rgb24", "-"},
          120.0);
      ASSERT_EQ(ref.returncode, 0) << ref.err;
      const bool layer = p.x0 > 0;
      const int rw = layer ? w / 2 : w, rh = layer ? h / 2 : h, off_x = layer ? w / 4 : 0, off_y = layer ? h / 4 : 0;
      std::vector<Frame> reference;
      const std::size_t size = static_cast<std::size_t>(rw) * rh * 3;
      for (std::size_t at = 0; at + size <= ref.out.size(); at += size) reference.emplace_back(ref.out.begin() + at, ref.out.begin() + at + size);
      const double expected =
          mean_combing(reference, rw, p.x0 - off_x, p.y0 - off_y, p.x1 - off_x, p.y1 - off_y);
      const double measured = mean_combing(got, w, p.x0, p.y0, p.x1, p.y1);
      EXPECT_LE(measured, 2 * expected) << "bwdif " << expected << ", woven source " << woven;
      if (!layer) {
        EXPECT_GT(woven, 8 * expected) << "the source is not visibly interlaced";
      }
    }
  }
}

}  // namespace
}  // namespace kovtan::testing
