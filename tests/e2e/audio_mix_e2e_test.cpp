// Renders with audio tracks, as the desktop application runs them: the real kovtan-engine, a sealed capsule,
// the loopback stand-in of the editor's service, lavfi media and a work folder whose path holds a quote.
// The delivered files are measured: onsets and crossfade levels from the decoded samples, levels and peaks
// with ffmpeg's astats, integrated loudness with ebur128.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/audio_measure.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;


// A silent 320x180 picture of `seconds`.
std::string picture(int seconds) {
  const std::string d = std::to_string(seconds);
  return custom_media_fixture("mix_picture_" + d + "s.mp4",
                              {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=" + d, "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
}

// A 320x180 picture of `seconds` with its own stereo tone `expr` (an aevalsrc expression of t).
std::string picture_with_sound(const std::string& name, int seconds, const std::string& expr) {
  const std::string d = std::to_string(seconds);
  return custom_media_fixture(name, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=" + d, "-f", "lavfi",
                                     "-i", "aevalsrc=" + expr + "|" + expr + ":s=48000:d=" + d, "-c:v", "libx264",
                                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                                     "-shortest"});
}

// Stereo AAC music of `seconds` whose samples are `expr`.
std::string music(const std::string& name, int seconds, const std::string& expr) {
  return custom_media_fixture(name, {"-f", "lavfi", "-i",
                                     "aevalsrc=" + expr + "|" + expr + ":s=48000:d=" + std::to_string(seconds), "-c:a",
                                     "aac", "-b:a", "192k"});
}

std::string tone(double amplitude, int hz) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3f*sin(2*PI*%d*t)", amplitude, hz);
  return buf;
}

Json picture_track(const Json& clips) { return {{"id", "pictures"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}; }

Json audio_track(const std::string& id, const Json& clips, Json extra = Json::object()) {
  Json t = {{"id", id}, {"kind", "audio"}, {"index", 1}, {"clips", clips}};
  for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
  return t;
}

class AudioMixE2E : public RenderJobHarness {
 protected:
  // Renders `tracks` (sources by asset id) and returns the delivered file.
  std::string render(const Json& tracks, const std::map<std::string, std::string>& sources) {
    const Json tl = {{"_id", "tl_mix"}, {"width", 320}, {"height", 180}, {"fps", 30}, {"tracks", tracks}};
    // The work folder's name holds a quote: every list and argument built from it must survive that.
    const Json job = request(payload_with_sources(tl, sources),
                             {{"work_root", (dir_ / "it's work").string()}, {"cache_dir", (dir_ / "cache").string()}});
    const EngineRun out = run(job, 240);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    if (!fs::exists(output_)) throw std::runtime_error("no output: " + out.out + out.err);
    return output_.string();
  }
};

TEST_F(AudioMixE2E, MusicCrossfadesUnderSilentPicturesAndEndsWithThem) {
  const Json tracks = Json::array(
      {picture_track(Json::array({clip("p", "pic", 0.0, 3.0, 0.0)})),
       audio_track("music", Json::array({clip("m1", "low", 0.5, 1.5, 1.0,
                                              {{"audio_transition_out", {{"kind", "crossfade"}, {"duration_s", 0.5}}}}),
                                         clip("m2", "high", 0.0, 1.5, 2.0)}))});
  const std::string out = render(tracks, {{"pic", picture(3)},
                                          {"low", music("mix_low_330.m4a", 4, tone(0.4, 330))},
                                          {"high", music("mix_high_660.m4a", 4, tone(0.4, 660))}});
  const ProbeInfo info = probe(out);
  ASSERT_TRUE(info.has_audio);
  EXPECT_EQ(info.acodec, "aac");
  EXPECT_EQ(info.frames, 90);
  const auto s = decoded_samples(out);
  EXPECT_NEAR(onset_s(s, 0.05), 1.000, 0.015);
  // The summed fades dip by 3 dB at their middle; a gap or a misplaced fade would dip far more.
  const double steady_db = window_rms_db(s, 1.2, 1.8);
  for (double t = 2.0; t + 0.05 <= 2.5 + 1e-9; t += 0.05) {
    EXPECT_GT(window_rms_db(s, t, t + 0.05), steady_db - 4.0) << "crossfade window at " << t;
  }
  EXPECT_NEAR(window_rms_db(s, 2.6, 2.9), steady_db, 1.0);
  EXPECT_NEAR(static_cast<double>(s.size()) / kMeasureRate, 3.0, kAacFrameS);
}

TEST_F(AudioMixE2E, ClipSoundKeepsItsLevelAndLoudSumsStayUnderTheCeiling) {
  const std::string own = tone(0.6, 440);
  const Json tracks = Json::array(
      {picture_track(Json::array({clip("p", "toned", 0.0, 3.0, 0.0)})),
       audio_track("music", Json::array({clip("m", "loud", 0.0, 1.5, 1.5)}))});
  const std::string toned = picture_with_sound("mix_picture_440_3s.mp4", 3, own);
  const std::string out = render(tracks, {{"toned", toned}, {"loud", music("mix_loud_1k.m4a", 2, tone(0.8, 1000))}});
  // Before the music enters, the clip's tone is as loud as in its source.
  EXPECT_NEAR(astats_db(out, 0.3, 1.3, "RMS"), astats_db(toned, 0.3, 1.3, "RMS"), 0.5);
  // Tone and music together would reach 1.4 of full scale; the limiter holds them near -1 dBFS.
  EXPECT_LE(astats_db(out, 0.0, 3.0, "Peak"), -0.5);
  EXPECT_GT(astats_db(out, 1.6, 2.9, "Peak"), -3.0);
}

TEST_F(AudioMixE2E, ADuckingTrackEffectLowersTheMusicUnderSpeech) {
  // One span from 1.0 s to 3.0 s at -12 dB with 80 ms and 250 ms ramps, as the ducking proposal writes it.
  const std::string ducking =
      "volume=eval=frame:volume=if(between(t\\,1.000\\,1.080)\\,(1.0+(0.251188643150958-1.0)*(t-1.000)/0.080)\\,"
      "if(between(t\\,2.750\\,3.000)\\,(0.251188643150958+(1.0-(0.251188643150958))*(t-2.750)/0.250)\\,"
      "if(between(t\\,1.080\\,2.750)\\,0.251188643150958\\,1.0)))";
  const Json tracks = Json::array(
      {picture_track(Json::array({clip("p", "pic", 0.0, 4.0, 0.0)})),
       audio_track("music", Json::array({clip("m", "bed", 0.0, 4.0, 0.0)}),
                   {{"effects", Json::array({{{"kind", "ducking"}, {"filter", ducking}}})}})});
  const std::string out = render(tracks, {{"pic", picture(4)}, {"bed", music("mix_bed_500.m4a", 4, tone(0.4, 500))}});
  const double open_db = astats_db(out, 0.2, 0.9, "RMS");
  EXPECT_NEAR(astats_db(out, 1.1, 2.7, "RMS") - open_db, -12.0, 1.0);
  EXPECT_NEAR(astats_db(out, 3.2, 3.9, "RMS"), open_db, 1.0);
}

TEST_F(AudioMixE2E, AVoiceTrackIsNormalisedToItsLoudnessTargetOnTime) {
  const std::string speechlike = "0.3*sin(2*PI*300*t)*(0.6+0.4*sin(2*PI*3*t))";
  const Json tracks = Json::array(
      {picture_track(Json::array({clip("p", "pic", 0.0, 4.0, 0.0)})),
       audio_track("voice", Json::array({clip("v", "talk", 0.0, 2.5, 1.0)}),
                   {{"effects", Json::array({{{"kind", "loudness"}, {"filter", "loudnorm=I=-23:TP=-2:LRA=7"}}})}})});
  const std::string out = render(tracks, {{"pic", picture(4)}, {"talk", music("mix_talk.m4a", 3, speechlike)}});
  EXPECT_NEAR(integrated_lufs(out), -23.0, 1.0);
  const auto s = decoded_samples(out);
  EXPECT_NEAR(onset_s(s, 0.01), 1.000, 0.015);
}

TEST_F(AudioMixE2E, EqAutomationCutsItsBandFromItsTimeAndKeepsTheTiming) {
  // A steady 1 kHz tone with a 3 kHz burst at 3.5 s; the EQ cuts 1 kHz by 12 dB from 2.0 s.
  const std::string expr = tone(0.3, 1000) + "+0.5*sin(2*PI*3000*t)*gte(t\\,3.5)*lt(t\\,3.6)";
  const Json eq = Json::array(
      {{{"t_s", 0.0}, {"bands", Json::array()}},
       {{"t_s", 2.0}, {"bands", Json::array({{{"freq", 1000}, {"gain_db", -12}, {"width", 1.0}}})}}});
  const Json tracks = Json::array(
      {picture_track(Json::array({clip("p", "pic", 0.0, 5.0, 0.0)})),
       audio_track("music", Json::array({clip("m", "bed", 0.0, 5.0, 0.0)}), {{"eq_automation", eq}})});
  const std::string out = render(tracks, {{"pic", picture(5)}, {"bed", music("mix_eq_bed.m4a", 5, expr)}});
  const double before_db = astats_db(out, 0.5, 1.8, "RMS");
  EXPECT_NEAR(astats_db(out, 2.3, 3.3, "RMS") - before_db, -12.0, 1.5);
  // The burst, 12 dB above the cut tone, marks whether the pieces were joined without drift.
  const auto s = decoded_samples(out);
  EXPECT_NEAR(onset_s(s, 0.2, 3.3), 3.5, 0.005);
}

TEST_F(AudioMixE2E, ThePictureKeepsItsWholeLengthOnEveryRouteOfTheMix) {
  // A 4 s picture without sound under music that ends early or runs past its end; the delivered file must
  // always hold all 120 frames and exactly 4 s of sound: silence after music that stops, nothing after the
  // last frame.
  const std::string music_6s = music("mix_bed_6s_500.m4a", 6, tone(0.4, 500));
  const Json eq = Json::array({{{"t_s", 0.0}, {"bands", Json::array({{{"freq", 1000}, {"gain_db", -6}, {"width", 1.0}}})}}});
  const Json loudness = Json::array({{{"kind", "loudness"}, {"filter", "loudnorm=I=-23:TP=-2:LRA=7"}}});
  const Json cues = Json::array({{{"type", "kick"}, {"at_time", 0.2}}});
  const Json cue_clip = {{"id", "cues"}, {"source_kind", "shape"}, {"in_point_s", 0.0}, {"out_point_s", 1.0},
                         {"timeline_start_s", 0.0}, {"generator", {{"type", "audio_cue"}, {"cues", cues}}}};
  const Json small_picture = clip("ov", "pic", 0.0, 1.0, 0.5, {{"keyframes", Json::array({{{"t", 0}, {"scale", 0.3}}})}});
  struct Case {
    const char* name;
    Json music_track;
    Json overlay_clips;   // an overlay track above the base when not empty
    double music_end_s;   // where the music stops, the picture's end at the latest
  };
  const std::vector<Case> cases = {
      {"graph route, music 0 to 3 s", audio_track("m", Json::array({clip("m1", "bed", 0.0, 3.0, 0.0)})),
       Json::array(), 3.0},
      {"graph route, music 0.5 to 2 s", audio_track("m", Json::array({clip("m1", "bed", 0.0, 1.5, 0.5)})),
       Json::array(), 2.0},
      {"graph route, music from 2 s running 4 s", audio_track("m", Json::array({clip("m1", "bed", 0.0, 4.0, 2.0)})),
       Json::array(), 4.0},
      {"submix route, two pieces the last running past the end",
       audio_track("m", Json::array({clip("m1", "bed", 0.0, 1.0, 0.0), clip("m2", "bed", 1.0, 4.0, 2.5)})),
       Json::array(), 4.0},
      {"loudness route, music 0 to 2.5 s",
       audio_track("m", Json::array({clip("m1", "bed", 0.0, 2.5, 0.0)}), {{"effects", loudness}}), Json::array(), 2.5},
      {"EQ route, music 0 to 3 s", audio_track("m", Json::array({clip("m1", "bed", 0.0, 3.0, 0.0)}), {{"eq_automation", eq}}),
       Json::array(), 3.0},
      {"cues alone over the mix, drawn frame by frame",
       audio_track("m", Json::array({clip("m1", "bed", 0.0, 3.0, 0.0)})), Json::array({cue_clip}), 3.0},
      {"cues and a video layer over the mix, drawn by the filter graph",
       audio_track("m", Json::array({clip("m1", "bed", 0.0, 3.0, 0.0)})), Json::array({cue_clip, small_picture}), 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json tracks = Json::array({picture_track(Json::array({clip("p", "pic", 0.0, 4.0, 0.0)})), c.music_track});
    if (!c.overlay_clips.empty()) {
      tracks.push_back({{"id", "over"}, {"kind", "overlay"}, {"index", 2}, {"clips", c.overlay_clips}});
    }
    const std::string out = render(tracks, {{"pic", picture(4)}, {"bed", music_6s}});
    const ProbeInfo info = probe(out);
    EXPECT_EQ(info.frames, 120);
    ASSERT_TRUE(info.has_audio);
    const auto s = decoded_samples(out);
    // Decoded AAC ends on a whole frame of 1024 samples.
    EXPECT_NEAR(static_cast<double>(s.size()) / kMeasureRate, 4.0, kAacFrameS);
    EXPECT_GT(window_rms_db(s, c.music_end_s - 0.5, c.music_end_s - 0.1), -40.0);
    if (c.music_end_s < 3.8) { EXPECT_LT(window_rms_db(s, c.music_end_s + 0.2, 3.95), -60.0); }
    fs::remove(out);
  }
}

TEST_F(AudioMixE2E, ExportsAre48kHzStereoWhateverTheTracksHold) {
  // A track's WAV of another rate and one channel, over a silent picture and over a picture with its own sound.
  const struct {
    std::string name;
    std::string rate;
    bool picture_has_sound;
  } cases[] = {{"mono 22.05 kHz over a silent picture", "22050", false},
               {"mono 44.1 kHz over a picture with sound", "44100", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = custom_media_fixture(
        "mix_mono_" + c.rate + ".wav",
        {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=" + c.rate + ":duration=2", "-c:a", "pcm_s16le", "-ac", "1"});
    const std::string pic =
        c.picture_has_sound ? picture_with_sound("mix_picture_440_3s.mp4", 3, tone(0.6, 440)) : picture(3);
    const Json tracks = Json::array({picture_track(Json::array({clip("p", "pic", 0.0, 3.0, 0.0)})),
                                     audio_track("voice", Json::array({clip("w", "wav", 0.0, 2.0, 0.5)}))});
    const ProbeInfo info = probe(render(tracks, {{"pic", pic}, {"wav", wav}}));
    EXPECT_EQ(info.acodec, "aac");
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 90);
    fs::remove(output_);
  }
}

TEST_F(AudioMixE2E, AFiveOneSourceKeepsOneLevelWhateverElseIsOnTheTimeline) {
  // Six tones, one per channel of a 5.1 source (FL FR FC LFE BL BR), each at 0.1 of full scale, as 16-bit
  // samples: decoded to integers, where a downmix left to ffmpeg's defaults is scaled down on some routes
  // and not on others. Made stereo, each side is its front channel with the centre and its back channel at
  // -3 dB (the LFE left out): three tones whose powers sum to 0.1² on each side, -20 dBFS RMS. The same
  // file goes on the base track and on audio tracks; beside it, when there is one, a stereo tone plays only
  // after 2.2 s, outside the measured window.
  std::string six;
  for (int hz : {300, 500, 700, 90, 1100, 1300}) six += (six.empty() ? "" : "|") + tone(0.1, hz);
  const std::string surround = custom_media_fixture(
      "mix_picture_5.1_3s.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=3", "-f", "lavfi", "-i",
                                 "aevalsrc=" + six + ":c=5.1:s=48000:d=3", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest"});
  const Json later_tone = clip("late", "other", 0.0, 0.8, 2.2);
  const Json surround_on_track = clip("s", "surround", 0.0, 2.0, 0.0);
  const Json silent_picture = picture_track(Json::array({clip("p", "pic", 0.0, 3.0, 0.0)}));
  const Json surround_picture = picture_track(Json::array({clip("p", "surround", 0.0, 3.0, 0.0)}));
  const struct {
    const char* name;
    Json tracks;
  } cases[] = {
      {"alone on the only audio track", Json::array({silent_picture, audio_track("a", Json::array({surround_on_track}))})},
      {"beside another audio track",
       Json::array({silent_picture, audio_track("a", Json::array({surround_on_track})),
                    audio_track("b", Json::array({later_tone}))})},
      {"on a track of two pieces, mixed to a file of its own",
       Json::array({silent_picture, audio_track("a", Json::array({surround_on_track, later_tone}))})},
      {"on the base track", Json::array({surround_picture})},
      {"on the base track under an audio track",
       Json::array({surround_picture, audio_track("b", Json::array({later_tone}))})},
  };
  const std::map<std::string, std::string> sources = {
      {"pic", picture(3)}, {"surround", surround}, {"other", music("mix_other_2000.m4a", 1, tone(0.3, 2000))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = render(c.tracks, sources);
    EXPECT_EQ(probe(out).channels, 2);
    EXPECT_NEAR(astats_db(out, 0.3, 1.7, "RMS"), -20.0, 0.5);
    fs::remove(out);
  }
}

}  // namespace
}  // namespace kovtan::testing
