#include "compositing/composite_common.h"

#include <stdexcept>

#include "audio/audio_synth.h"
#include "audio/wav_file.h"
#include "compositing/keyframes.h"
#include "media_tools/picture_length.h"
#include "media_tools/video_info.h"

namespace kovtan::compositing {

CompositeResult composite_failure(const std::string& error, const std::string& operation) {
  return ToolResult::failure(error, operation);
}

CompositeResult composite_success(const std::string& operation, const std::string& output_path,
                                  std::size_t layer_count) {
  ToolResult r = ToolResult::ok();
  r.set_operation(operation);
  r.set("output_path", output_path);
  r.set("params", Json{{"layer_count", layer_count}});
  return r;
}

std::string layer_type(const Json& layer) {
  auto it = layer.find("type");
  if (it == layer.end()) return "video";
  if (!it->is_string()) throw std::invalid_argument("a layer's 'type' must be a text");
  return it->get<std::string>();
}

double layer_number(const Json& layer, const char* key, double fallback) {
  auto it = layer.find(key);
  if (it == layer.end()) return fallback;
  if (!it->is_number()) throw std::invalid_argument(std::string("a layer's '") + key + "' must be a number");
  return it->get<double>();
}

Json layer_keyframes(const Json& layer) {
  auto it = layer.find("keyframes");
  if (it == layer.end()) return default_keyframes();
  if (!it->is_array()) throw std::invalid_argument("a layer's 'keyframes' must be a list");
  return *it;
}

void require_layer_list(const Json& layers) {
  if (!layers.is_array()) throw std::invalid_argument("layers must be a list");
  for (const auto& l : layers) {
    if (!l.is_object()) throw std::invalid_argument("every layer must be an object");
  }
}

std::vector<Json> collect_cues(const Json& layers) {
  std::vector<Json> cues;
  for (const auto& layer : layers) {
    if (layer_type(layer) != "audio_cue") continue;
    const double start = layer_number(layer, "start_time", 0.0);
    auto it = layer.find("cues");
    if (it == layer.end()) continue;
    if (!it->is_array()) throw std::invalid_argument("an audio-cue layer's 'cues' must be a list");
    for (const auto& cue : *it) {
      if (!cue.is_object()) throw std::invalid_argument("every cue must be an object");
      Json moved = cue;
      moved["at_time"] = layer_number(cue, "at_time", 0.0) + start;
      cues.push_back(std::move(moved));
    }
  }
  return cues;
}

std::optional<std::string> write_cue_audio(const std::vector<Json>& cues, double total_duration,
                                           const std::string& tmpdir) {
  if (cues.empty()) return std::nullopt;
  audio_synth::Signal mixed = audio_synth::render_audio_cues(cues, total_duration);
  const std::string path = tmpdir + "/synth_audio.wav";
  audio_dsp::write_wav(path, audio_synth::SAMPLE_RATE, mixed);
  return path;
}

bool base_has_audio(const std::string& input_path) {
  ToolResult r = tools::get_video_info(input_path);
  if (!r.contains("info")) return false;
  const Json& info = r.at("info");
  return info.is_object() && info.value("has_audio", false) == true;
}

std::string cue_alone_statement(const std::string& cue_label) {
  return "[" + cue_label + "]" + std::string(tools::kExportAudioFormat) + "[aout]";
}

std::string cue_mix_statement(const std::string& base_label, const std::string& cue_label,
                              std::optional<double> picture_s) {
  // normalize=0: amix would otherwise halve the base's own sound under the cues.
  return "[" + base_label + "][" + cue_label + "]amix=inputs=2:duration=first:dropout_transition=0:normalize=0," +
         tools::sound_to_picture_filter(picture_s) + "[aout]";
}

}  // namespace kovtan::compositing
