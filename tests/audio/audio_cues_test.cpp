#include "audio/audio_synth.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "audio/synth_signals.h"
#include "audio/wav_file.h"
#include "common/fsutil.h"
#include "common/log.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/test_paths.h"

namespace kovtan::audio_synth {
namespace {

namespace fs = std::filesystem;

TEST(AudioCues, TablesTieCueTypesToInstruments) {
  std::vector<std::string_view> types;
  for (const SynthFunc& f : SYNTH_FUNCS) types.push_back(f.type);
  EXPECT_EQ(types, (std::vector<std::string_view>{"kick", "hat", "snare", "sub_pulse", "pluck", "chime", "whoosh",
                                                  "impact", "riser"}));
  EXPECT_EQ(CUE_PARAM_KEYS[3].keys, (std::vector<std::string_view>{"freq", "duration", "vol"}));
  EXPECT_EQ(CUE_PARAM_KEYS[9].type, "voice");
  EXPECT_EQ(CUE_PARAM_KEYS[9].keys, (std::vector<std::string_view>{"audio_path"}));
}

TEST(AudioCues, CuesArePlacedCutAndSkippedByTheirStart) {
  const Signal sub = synth_sub_pulse();
  const Signal pluck = synth_pluck(440);
  struct Case {
    const char* name;
    std::vector<Json> cues;
    double total;
    Signal mix;
  };
  const Case cases[] = {
      {"no cues", {}, 1.0, Signal(44100, 0.0f)},
      {"no length", {}, 0.0, Signal(1, 0.0f)},
      {"at 0 in a one-sample mix", {{{"type", "sub_pulse"}, {"freq", 100}, {"vol", 1.0}, {"at_time", 0.0}}}, 0.0,
       Signal(1, 0.0f)},
      {"start at the end", {{{"type", "sub_pulse"}, {"at_time", 1.0}}}, 1.0, Signal(44100, 0.0f)},
      {"just before 0 truncates to 0", {{{"type", "sub_pulse"}, {"at_time", -0.00001}}}, 1.0, placed(44100, {{0, sub}})},
      {"before 0", {{{"type", "sub_pulse"}, {"at_time", -0.0001}}}, 1.0, Signal(44100, 0.0f)},
      {"text time", {{{"type", "sub_pulse"}, {"at_time", "0.5"}}}, 1.0, placed(44100, {{22050, sub}})},
      {"past the end +inf", {{{"type", "sub_pulse"}, {"at_time", "inf"}}}, 1.0, Signal(44100, 0.0f)},
      {"cut at the end", {{{"type", "sub_pulse"}, {"at_time", 0.9}}}, 1.0, placed(44100, {{39690, sub}})},
      {"two add up", {{{"type", "sub_pulse"}}, {{"type", "pluck"}, {"freq", 440}}}, 0.5,
       placed(22050, {{0, sub}, {0, pluck}})},
      {"case counts", {{{"type", "Kick"}}, {{"at_time", 0.1}}, {{"type", 5}}}, 0.2, Signal(8820, 0.0f)},
      {"unknown keys ignored", {{{"type", "sub_pulse"}, {"volume", 0}, {"duration", 0.35}}}, 0.5,
       placed(22050, {{0, sub}})},
  };
  for (const Case& c : cases) EXPECT_EQ(render_audio_cues(c.cues, c.total), c.mix) << c.name;
}

TEST(AudioCues, TheMixIsScaledAsAWholeAboveTheLimit) {
  const Signal loud = synth_pluck(220, {.vol = 4.0});
  ASSERT_GT(peak_of(loud), 0.5f);
  const std::vector<Json> cues = {{{"type", "pluck"}, {"freq", 220}, {"vol", 4.0}},
                                  {{"type", "pluck"}, {"freq", 220}, {"vol", 4.0}},
                                  {{"type", "sub_pulse"}, {"at_time", 0.6}}};
  const Signal mix = render_audio_cues(cues, 1.0);
  Signal unscaled = placed(44100, {{0, loud}, {0, loud}, {26460, synth_sub_pulse()}});
  const float factor = 0.98f / peak_of(unscaled);
  for (float& v : unscaled) v *= factor;
  EXPECT_EQ(mix, unscaled);
  EXPECT_FLOAT_EQ(peak_of(mix), 0.98f);

  // The limit itself in single precision: at it nothing moves, just above it everything does.
  const std::pair<Signal, Signal> peaks[] = {
      {{0.98f, -0.5f}, {0.98f, -0.5f}},
      {{-0.98f, 0.25f}, {-0.98f, 0.25f}},
      {{1.96f, 0.5f}, {0.98f, 0.25f}},
      {{0.1f, 0.0f}, {0.1f, 0.0f}},
  };
  for (const auto& [in, out] : peaks) {
    Signal s = in;
    _bound_peak(s);
    EXPECT_EQ(s, out);
  }
  Signal just_above{std::nextafter(0.98f, 1.0f), 0.5f};
  _bound_peak(just_above);
  EXPECT_LT(just_above[1], 0.5f);
}

TEST(AudioCues, InstrumentAndPatternCuesPassTheirKeys) {
  const Signal open_hat = render_audio_cues({{{"type", "hat"}, {"open", true}}}, 0.5);
  std::size_t last = 0;
  for (std::size_t i = 0; i < open_hat.size(); ++i) {
    if (open_hat[i] != 0.0f) last = i;
  }
  EXPECT_GT(last, 5000u);  // 6174 samples of open hat, not 1984 of closed
  EXPECT_LT(last, 6174u);

  BeatPattern plucks{.with_kick = false, .with_hat = false};
  plucks.with_pluck = {220.0};
  const Json pattern_cue = {{"type", "beat_pattern"}, {"with_kick", false}, {"with_hat", 0}, {"with_pluck", {220}}};
  EXPECT_EQ(render_audio_cues({pattern_cue}, 2.0), placed(88200, {{0, render_beat_pattern(4, plucks)}}));
  Json two_beats = pattern_cue;
  two_beats["beats"] = 2;
  two_beats["bpm"] = 60;
  plucks.bpm = 60;
  EXPECT_EQ(render_audio_cues({two_beats}, 3.0), placed(132300, {{0, render_beat_pattern(2, plucks)}}));
  // Notes past the last beat are never read.
  two_beats["with_pluck"] = {220, nullptr, "never played", {{"a", 1}}};
  EXPECT_NO_THROW(render_audio_cues({two_beats}, 3.0));
}

// The sample-by-sample distance of two buffers over the length of the first.
float largest_difference(const Signal& a, const Signal& b) {
  float worst = a.size() == b.size() ? 0.0f : 1e9f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(AudioCues, CuesLongerThanTheMixAreMadeOnlyAsFarAsItsEnd) {
  // A riser that fits the instrument's own limit, cut by a shorter mix: the first samples of the whole one.
  const Signal riser20 = synth_riser({.duration = 20});
  const Signal cut = render_audio_cues({{{"type", "riser"}, {"duration", 20}, {"at_time", 1.0}}}, 4.0);
  EXPECT_LT(largest_difference(cut, placed(176400, {{44100, Signal(riser20.begin(), riser20.begin() + 132300)}})), 1e-6f);

  // Longer than any sound the instruments make on their own: the 10 s inside the mix are there.
  const Signal riser90 = render_audio_cues({{{"type", "riser"}, {"duration", 90}}}, 10.0);
  ASSERT_EQ(riser90.size(), 441000u);
  float tail = 0;
  for (std::size_t i = riser90.size() - 44100; i < riser90.size(); ++i) tail = std::max(tail, std::abs(riser90[i]));
  EXPECT_GT(tail, 0.01f);

  // 4000 beats in 5 s: the beats that start inside the mix, as a pattern of just those would sound.
  BeatPattern plucks{.with_kick = false, .with_hat = false};
  plucks.with_pluck = {220.0, 330.0};
  const Signal short_pattern = render_beat_pattern(12, plucks);
  const Json long_pattern = {{"type", "beat_pattern"}, {"beats", 4000}, {"with_kick", false}, {"with_hat", false},
                             {"with_pluck", {220, 330}}, {"at_time", 0.5}};
  const Signal mix = render_audio_cues({long_pattern, {{"type", "sub_pulse"}, {"at_time", 4.0}}}, 5.0);
  Signal expected = placed(220500, {{22050, Signal(short_pattern.begin(), short_pattern.begin() + 198450)}});
  const Signal sub = synth_sub_pulse();
  for (std::size_t i = 0; i < sub.size(); ++i) expected[176400 + i] += sub[i];
  EXPECT_LT(largest_difference(mix, expected), 1e-6f);

  // Lengths that the library refuses on its own render inside a mix.
  for (const Json& cue : {Json{{"type", "kick"}, {"duration", 61}}, Json{{"type", "riser"}, {"duration", 1e9}},
                          Json{{"type", "beat_pattern"}, {"beats", 20001}},
                          Json{{"type", "beat_pattern"}, {"beats", 100000000}, {"bpm", 1000}}}) {
    EXPECT_EQ(render_audio_cues({cue}, 1.0).size(), 44100u) << cue.dump();
  }
  EXPECT_THROW(synth_riser({.duration = 61}), std::invalid_argument);
  EXPECT_THROW(render_beat_pattern(20001), std::invalid_argument);
}

TEST(AudioCues, ValuesTheRendererCannotUseFailTheWholeMix) {
  const std::pair<std::vector<Json>, double> cases[] = {
      {{{{"type", "pluck"}}}, 1.0},
      {{{{"type", "kick"}, {"vol", "loud"}}}, 1.0},
      {{{{"type", "kick"}, {"duration", nullptr}}}, 1.0},
      {{{{"type", "riser"}, {"duration", 1e12}}}, 1.0},  // no sample count holds it
      {{{{"type", "beat_pattern"}, {"beats", -4}}}, 1.0},
      {{{{"type", "beat_pattern"}, {"beats", 4.5}}}, 1.0},
      {{{{"type", "beat_pattern"}, {"beats", 4.0}}}, 1.0},
      {{{{"type", "beat_pattern"}, {"bpm", 0}}}, 1.0},
      {{{{"type", "beat_pattern"}, {"with_pluck", true}}}, 1.0},
      {{{{"type", "beat_pattern"}, {"with_pluck", {220, "x"}}}}, 1.0},
      {{{{"type", "kick"}, {"at_time", "nan"}}}, 1.0},
      {{{{"type", "kick"}, {"at_time", "-inf"}}}, 1.0},
      {{{{"type", "kick"}, {"at_time", "soon"}}}, 1.0},
      {{{{"type", "nothing"}, {"at_time", nullptr}}}, 1.0},
      {{}, std::nan("")},
      {{}, std::numeric_limits<double>::infinity()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THROW(render_audio_cues(cases[i].first, cases[i].second), std::invalid_argument) << i;
  }
  // A pattern that never reaches its first beat reads no note.
  EXPECT_NO_THROW(render_audio_cues({{{"type", "beat_pattern"}, {"beats", 0}, {"with_pluck", true}}}, 1.0));
}

// Collects what the `audio_synth` logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    log::get("audio_synth")->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = log::get("audio_synth")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class VoiceCues : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/voice");
    work_ = root_ + "/work";
    media_ = root_ + "/media";
    outside_ = root_ + "/outside";
    for (const std::string& d : {work_, media_, outside_}) fs::create_directories(d);
    allow_voice_files({work_, media_}, {});
  }
  void TearDown() override {
    clear_voice_file_access();
    fs::remove_all(root_);
  }

  std::string root_, work_, media_, outside_;
};

TEST_F(VoiceCues, WavFilesAreMixedToMonoAt44100) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::size_t length;
    std::vector<float> head;
  };
  const Case cases[] = {
      {"22050 Hz", [](const std::string& p) { audio_dsp::write_wav(p, 22050, std::vector<std::int16_t>(1001, 0)); },
       2002, {0.0f}},
      {"48000 Hz", [](const std::string& p) { audio_dsp::write_wav(p, 48000, std::vector<float>(48001, 0.25f)); },
       44100, {0.25f, 0.25f}},
      {"44100 Hz keeps its length",
       [](const std::string& p) { audio_dsp::write_wav(p, 44100, std::vector<double>{0.5, -0.25, 1.5}); }, 3,
       {0.5f, -0.25f, 1.5f}},
      {"stereo int16 averaged",
       [](const std::string& p) {
         audio_dsp::write_wav(p, 44100, std::vector<std::int16_t>{32767, 32767, 32767, -32767, -16384, 0}, 2);
       },
       3, {1.0f, 0.0f, -8192.0f / 32767}},
      {"int32 and 24-bit scale",
       [](const std::string& p) {
         audio_dsp::write_wav(p, 44100, std::vector<std::int32_t>{2147483647, -1073741824});
       },
       2, {1.0f, -0.5f}},
      {"8-bit around 128",
       [](const std::string& p) { audio_dsp::write_wav(p, 44100, std::vector<std::uint8_t>{128, 0, 255, 192}); }, 4,
       {0.0f, -1.0f, 127.0f / 128, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = media_ + "/voice.WAV";  // the name's case does not matter
    c.write(path);
    const Signal s = _load_voice_file(path);
    ASSERT_EQ(s.size(), c.length);
    for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_NEAR(s[i], c.head[i], 1e-6) << i;
  }
}

TEST_F(VoiceCues, VoiceCuesLandAtTheirTimeAndCutAtTheEnd) {
  audio_dsp::write_wav(work_ + "/line.wav", 44100, std::vector<float>(30000, 0.5f));
  const Signal mix = render_audio_cues({{{"type", "voice"}, {"audio_path", work_ + "/line.wav"}, {"at_time", 0.5}}}, 1.0);
  EXPECT_EQ(mix, placed(44100, {{22050, Signal(30000, 0.5f)}}));
}

TEST_F(VoiceCues, PathsOutsideTheJobAreRefusedWithoutStartingAnything) {
  audio_dsp::write_wav(outside_ + "/private.wav", 44100, std::vector<float>(10, 0.5f));
  audio_dsp::write_wav(outside_ + "/own_copy.wav", 44100, std::vector<float>(10, 0.5f));
  fs::create_symlink(outside_ + "/private.wav", work_ + "/link.wav");
  fs::create_symlink(outside_ + "/private.wav", work_ + "/link.mp3");
  ASSERT_EQ(::mkfifo((work_ + "/pipe.wav").c_str(), 0600), 0);
  fs::create_directories(work_ + "/folder.wav");

  const std::pair<std::string, std::string> refused[] = {
      {outside_ + "/private.wav", "outside the job's work and media folders"},
      {work_ + "/link.wav", "outside the job's work and media folders"},
      {work_ + "/link.mp3", "outside the job's work and media folders"},
      {work_ + "/../outside/private.wav", "outside the job's work and media folders"},
      {"http://example.com/voice.wav", "a URL"},
      {"https://example.com/voice.mp3", "a URL"},
      {work_ + "/missing.mp3", "cannot be resolved"},
      {work_ + "/pipe.wav", "not a regular file"},
      {work_ + "/folder.wav", "not a regular file"},
  };
  kovtan::testing::LaunchRecorder launches;
  for (const auto& [path, reason] : refused) {
    LogCapture log;
    const Signal mix = render_audio_cues(
        {{{"type", "voice"}, {"audio_path", path}}, {{"type", "sub_pulse"}, {"at_time", 0.1}}}, 0.5);
    EXPECT_EQ(mix, placed(22050, {{4410, synth_sub_pulse()}})) << path;  // the rest of the mix goes on
    EXPECT_NE(log.text().find(path), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(reason), std::string::npos) << log.text();
    EXPECT_THROW(_load_voice_file(path), VoiceFileRefused) << path;
  }
  EXPECT_EQ(launches.count(), 0u);

  // Nothing is allowed outside a job; the request's own copies are allowed one by one.
  clear_voice_file_access();
  EXPECT_THROW(_load_voice_file(work_ + "/link.wav"), VoiceFileRefused);
  allow_voice_files({}, {{"asset-1", outside_ + "/own_copy.wav"}});
  EXPECT_EQ(_load_voice_file(outside_ + "/own_copy.wav").size(), 10u);
  EXPECT_THROW(_load_voice_file(outside_ + "/private.wav"), VoiceFileRefused);
}

TEST_F(VoiceCues, CuesWithoutAUsablePathOrFileAreSkipped) {
  std::ofstream(work_ + "/broken.wav") << "not audio at all";
  LogCapture log;
  const std::vector<Json> cues = {
      {{"type", "voice"}},
      {{"type", "voice"}, {"audio_path", nullptr}},
      {{"type", "voice"}, {"audio_path", ""}},
      {{"type", "voice"}, {"audio_path", 42}},
      {{"type", "voice"}, {"audio_path", work_ + "/broken.wav"}},
  };
  EXPECT_EQ(render_audio_cues(cues, 0.1), Signal(4410, 0.0f));
  EXPECT_NE(log.text().find("not a WAV file"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("42"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace kovtan::audio_synth
