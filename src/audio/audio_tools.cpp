#include "audio/audio_tools.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "audio/descriptor_numbers.h"
#include "audio/effect_builders.h"
#include "audio/eq_bands.h"
#include "audio/voice_providers.h"
#include "common/fsutil.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/video_info.h"

namespace kovtan::audio {
namespace {

using Args = std::vector<std::string>;

// A value that goes into a filter text: a finite number of either kind, nothing else.
const Json& checked_number(const Json& value, const char* name) {
  if (!value.is_number() || (value.is_number_float() && !std::isfinite(value.get<double>()))) {
    throw std::invalid_argument(std::string(name) + " must be a finite number, not " + value.dump());
  }
  return value;
}

// Seconds to whole milliseconds of delay: truncated toward zero, never below 0.
long long delay_ms(const Json& at_time, const char* name) {
  const double ms = checked_number(at_time, name).get<double>() * 1000.0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (!(ms < 9223372036854775808.0) || !(ms >= -9223372036854775808.0)) {
    throw std::invalid_argument(std::string(name) + " is too far from 0 to be a delay: " + at_time.dump());
  }
  return std::max(0LL, static_cast<long long>(std::trunc(ms)));
}

// "-y" after "ffmpeg", the video copied, the audio through `filter`.
ToolResult run_audio_filter(const std::string& input_path, const std::string& output_path, const std::string& filter,
                            const std::string& operation, Json params) {
  ToolResult result =
      tools::run_ffmpeg({"ffmpeg", "-y", "-i", input_path, "-af", filter, "-c:v", "copy", output_path});
  result.set_operation(operation);
  result.set("params", std::move(params));
  return result;
}

ToolResult finish(ToolResult result, const std::string& operation, Json params) {
  result.set_operation(operation);
  result.set("params", std::move(params));
  return result;
}

bool has_audio(const std::string& input_path) {
  const ToolResult probe = tools::get_video_info(input_path);
  if (!probe.success() || !probe.contains("info")) return false;
  const Json& info = probe.at("info");
  return info.is_object() && info.value("has_audio", Json(false)) == true;
}

bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found &&
         !ignored;
}

// The effect input `index` delayed to its place at `volume`: "[<index>:a]adelay=<d>|<d>:all=1,volume=<v>".
// all=1 delays every channel of a multichannel effect, not only the first two.
std::string placed_effect(int index, long long delay, const Json& volume) {
  const std::string d = std::to_string(delay);
  return "[" + std::to_string(index) + ":a]adelay=" + d + "|" + d + ":all=1,volume=" + number_text(volume);
}

}  // namespace

const std::vector<std::string>& EQ_PRESET_NAMES() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, chain] : EQ_PRESETS) out.emplace_back(name);
    return out;
  }();
  return names;
}

ToolResult noise_reduction(const std::string& input_path, const std::string& output_path, const Json& strength) {
  double s = checked_number(strength, "strength").get<double>();
  s = std::max(0.0, std::min(1.0, s));
  const double floor_db = -50.0 + s * 30.0;
  return run_audio_filter(input_path, output_path, "afftdn=nf=" + fixed(floor_db, 1), "noise_reduction",
                          Json{{"strength", s}});
}

ToolResult normalize_loudness(const std::string& input_path, const std::string& output_path, const Json& target,
                              const Json& target_lufs) {
  Json level;
  if (!target_lufs.is_null()) {
    level = checked_number(target_lufs, "target_lufs");
  } else {
    level = loudness_target_lufs(target.is_string() ? target.get_ref<const std::string&>() : std::string_view("default"));
  }
  return run_audio_filter(input_path, output_path, "loudnorm=I=" + number_text(level) + ":TP=-1.5:LRA=11",
                          "normalize_loudness", Json{{"target", target}, {"lufs", level}});
}

ToolResult apply_eq_preset(const std::string& input_path, const std::string& output_path, const std::string& preset) {
  for (const auto& [name, chain] : EQ_PRESETS) {
    if (name == preset) {
      return run_audio_filter(input_path, output_path, std::string(chain), "apply_eq_preset",
                              Json{{"preset", preset}});
    }
  }
  std::string names;
  for (const auto& name : EQ_PRESET_NAMES()) names += (names.empty() ? "'" : ", '") + name + "'";
  return ToolResult::failure("Unknown EQ preset '" + preset + "'. Choose from: [" + names + "]", "apply_eq_preset");
}

ToolResult apply_parametric_eq(const std::string& input_path, const std::string& output_path, const Json& bands) {
  if (bands.is_null() || (bands.is_array() && bands.empty())) {
    return ToolResult::failure("bands cannot be empty", "apply_parametric_eq");
  }
  const std::string chain = build_eq_filter_from_bands(bands);
  return run_audio_filter(input_path, output_path, chain, "apply_parametric_eq", Json{{"bands", bands}});
}

ToolResult add_sound_effect(const std::string& input_path, const std::string& output_path, const std::string& sfx_path,
                            const Json& at_time, const Json& volume) {
  const long long delay = delay_ms(at_time, "at_time");
  checked_number(volume, "volume");
  constexpr const char* kOperation = "add_sound_effect";
  if (!exists(sfx_path)) return ToolResult::failure("SFX file not found: " + sfx_path, kOperation);

  const bool audio = has_audio(input_path);
  const std::string effect = placed_effect(1, delay, volume);
  // normalize=0: the soundtrack keeps its own level while the effect plays. Without a soundtrack the
  // effect is padded with silence so the output lasts as long as the video, not as the effect.
  const std::string graph =
      audio ? effect + "[sfx];[0:a][sfx]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]"
            : effect + ",apad[aout]";
  Args cmd{"ffmpeg", "-y",   "-i", input_path, "-i",     sfx_path, "-filter_complex", graph,
           "-map",   "0:v", "-map", "[aout]",   "-c:v", "copy"};
  if (!audio) cmd.push_back("-shortest");
  cmd.push_back(output_path);
  return finish(tools::run_ffmpeg(cmd), kOperation,
                Json{{"sfx_path", sfx_path}, {"at_time", at_time}, {"volume", volume}});
}

ToolResult auto_place_sound_effects(const std::string& input_path, const std::string& output_path,
                                    const std::string& sfx_path, const Json& at_times, const Json& volume) {
  if (!at_times.is_null() && !at_times.is_array()) {
    throw std::invalid_argument("at_times must be a list of seconds, not " + at_times.dump());
  }
  std::vector<long long> delays;
  if (at_times.is_array()) {
    for (const Json& t : at_times) delays.push_back(delay_ms(t, "at_times entry"));
  }
  checked_number(volume, "volume");
  constexpr const char* kOperation = "auto_place_sound_effects";
  if (!exists(sfx_path)) return ToolResult::failure("SFX file not found: " + sfx_path, kOperation);
  if (delays.empty()) return ToolResult::failure("at_times is empty", kOperation);

  const bool audio = has_audio(input_path);
  std::string chains, labels;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    if (i) chains += ";";
    chains += placed_effect(static_cast<int>(i) + 1, delays[i], volume) + "[d" + std::to_string(i) + "]";
    labels += "[d" + std::to_string(i) + "]";
  }
  const std::string n = std::to_string(delays.size() + (audio ? 1 : 0));
  // With a soundtrack the mix ends with it. Without one every effect must be heard in full, padded with
  // silence to the end of the video.
  const std::string graph =
      audio ? chains + ";[0:a]" + labels + "amix=inputs=" + n + ":duration=first:dropout_transition=0:normalize=0[aout]"
            : chains + ";" + labels + "amix=inputs=" + n + ":duration=longest:dropout_transition=0:normalize=0,apad[aout]";
  Args cmd{"ffmpeg", "-y", "-i", input_path};
  for (std::size_t i = 0; i < delays.size(); ++i) cmd.insert(cmd.end(), {"-i", sfx_path});
  cmd.insert(cmd.end(), {"-filter_complex", graph, "-map", "0:v", "-map", "[aout]", "-c:v", "copy"});
  if (!audio) cmd.push_back("-shortest");
  cmd.push_back(output_path);
  return finish(tools::run_ffmpeg(cmd), kOperation,
                Json{{"sfx_path", sfx_path}, {"count", static_cast<long long>(delays.size())}});
}

ToolResult generate_voiceover(const std::string& text, const std::string& output_path,
                              const std::optional<std::string>& voice_id,
                              const std::optional<std::string>& elevenlabs_api_key) {
  constexpr const char* kOperation = "generate_voiceover";
  const auto provider = voice_providers::get_voice_provider();
  std::string key;
  if (elevenlabs_api_key && !elevenlabs_api_key->empty()) {
    key = *elevenlabs_api_key;
  } else if (const char* env = std::getenv("ELEVENLABS_API_KEY"); env != nullptr) {
    key = env;
  }
  if (key.empty()) {
    return ToolResult::failure("ELEVENLABS_API_KEY not set. Get a free key at " + provider->key_web_host() +
                                   " and add ELEVENLABS_API_KEY=your_key to .env",
                               kOperation);
  }
  const std::string voice = voice_id && !voice_id->empty() ? *voice_id : provider->DEFAULT_VOICE_ID();
  const voice_providers::SpeechResult spoken = provider->generate_speech(text, voice, key);
  if (!spoken.success) return ToolResult::failure(spoken.error, kOperation);
  try {
    fsutil::deliver(spoken.audio_path, output_path);
  } catch (const std::exception& e) {
    std::error_code ignored;
    std::filesystem::remove(spoken.audio_path, ignored);
    return ToolResult::failure(std::string("Failed writing voiceover audio: ") + e.what(), kOperation);
  }
  ToolResult result = ToolResult::ok();
  result.set_operation(kOperation);
  result.set("output_path", output_path);
  result.set("params", Json{{"voice_id", voice},
                            {"text_length", static_cast<long long>(pycompat::code_point_count(text))}});
  return result;
}

}  // namespace kovtan::audio
