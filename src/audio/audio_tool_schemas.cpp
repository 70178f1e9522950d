#include "audio/audio_tool_schemas.h"

#include <string>
#include <utility>
#include <vector>

namespace kovtan::audio {
namespace {

Json property(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

Json tool(const char* name, const char* description, Json properties, std::vector<std::string> required) {
  Json parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array()}};
  for (auto& r : required) parameters["required"].push_back(std::move(r));
  return Json{{"type", "function"},
              {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

Json build() {
  const Json band = {{"type", "object"},
                     {"properties",
                      {{"freq", property("number", "Center frequency in Hz.")},
                       {"gain_db", property("number", "Gain in dB, positive boosts, negative cuts.")},
                       {"width", property("number", "Q/bandwidth. Default 1.0")}}}};
  const Json volume = property("number", "0-2+. Default 1.0");
  const Json sfx_path = property("string", "Local path to the downloaded SFX audio file");
  return Json::array({
      tool("noise_reduction",
           "Remove background hiss/hum/room noise from the audio track. Use when the user mentions "
           "noisy/hissy/echoey audio, or any phone-recorded talking-head footage where audio cleanup is implied.",
           {{"strength", property("number", "0-1, how aggressive the cleanup is. Default 0.5")}}, {}),
      tool("normalize_loudness",
           "Even out volume to a platform loudness standard (EBU R128) so the video isn't too quiet or too loud. "
           "Use when the user asks to 'fix the volume', 'normalize audio', or before exporting for a specific "
           "platform.",
           {{"target", property("string", "youtube/instagram/tiktok/spotify/podcast/broadcast_tv. Default youtube")},
            {"target_lufs", property("number", "Override with a specific LUFS value instead of a named target")}},
           {}),
      tool("apply_eq_preset",
           "Apply a named EQ preset for voice clarity, warmth, podcast tone, bass boost, de-harshing, or telephone "
           "effect \u2014 no EQ knowledge required.",
           {{"preset",
             property("string", "voice_clarity/podcast/warm/bass_boost/smooth_highs/telephone. Default voice_clarity")}},
           {}),
      tool("apply_parametric_eq",
           "Apply a custom parametric EQ with specific frequency/gain/width bands \u2014 use when the user names an "
           "exact frequency to boost/cut (e.g. 'boost 3000hz', 'cut 200hz') rather than a general preset.",
           {{"bands", {{"type", "array"},
                       {"items", band},
                       {"description", R"([{"freq":3000,"gain_db":4,"width":1.0}, ...])"}}}},
           {"bands"}),
      tool("add_sound_effect",
           "Place a sound effect at a specific timestamp, mixed alongside existing audio. sfx_path must be a real "
           "path to an SFX audio file that's already been provided or resolved (e.g. an uploaded/found asset).",
           {{"sfx_path", sfx_path},
            {"at_time", property("number", "Timestamp in seconds to place the SFX")},
            {"volume", volume}},
           {"sfx_path", "at_time"}),
      tool("auto_place_sound_effects",
           "Place the SAME sound effect at MULTIPLE timestamps in one pass \u2014 e.g. a whoosh at every cut, or a "
           "ding at every emphasis moment. Use scene boundaries from get_video_info/clip index, or explicit "
           "moments the user named.",
           {{"sfx_path", sfx_path},
            {"at_times", {{"type", "array"},
                          {"items", {{"type", "number"}}},
                          {"description", "List of timestamps in seconds"}}},
            {"volume", volume}},
           {"sfx_path", "at_times"}),
      tool("generate_voiceover",
           "Generate a real spoken-voice narration track from text via ElevenLabs text-to-speech. Use when the "
           "user asks to 'add narration/voiceover saying X', 'have someone say X', or 'add a voice reading this "
           "script'. Needs ELEVENLABS_API_KEY in .env. Returns output_path \u2014 feed into add_audio_track for "
           "whole-clip narration, or a 'voice' audio_cue in composite_layers for precisely-timed narration "
           "alongside other audio cues.",
           {{"text", property("string", "The narration script to speak")},
            {"voice_id", property("string", "Specific ElevenLabs voice id. Omit for the default voice")}},
           {"text"}),
  });
}

}  // namespace

const Json& AUDIO_TOOLS() {
  static const Json tools = build();
  return tools;
}

}  // namespace kovtan::audio
