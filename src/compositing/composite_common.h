// What both compositors share: the result record (`CompositeResult`), reading a layer's keys with their
// defaults, the cue audio of audio-cue layers, the optional phase timer, and the options a caller (or a
// test) may set. Layers are JSON objects as the overlay pass writes them; a key that is present but of the
// wrong kind throws std::invalid_argument, so no document value reaches an ffmpeg argument as text.
// Thread-safety: pure helpers, except write_cue_audio, which writes one file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/tool_result.h"
#include "compositing/layer_drawing.h"

namespace kovtan::compositing {

using CompositeResult = ToolResult;

inline constexpr const char* kNativeOperation = "composite_layers_ffmpeg_native";
inline constexpr const char* kFrameOperation = "composite_layers";

// `success` false, `error`, `operation`: nothing else.
CompositeResult composite_failure(const std::string& error, const std::string& operation);
// `success` true, `error` null, `operation`, `output_path`, `params` {`layer_count`}.
CompositeResult composite_success(const std::string& operation, const std::string& output_path,
                                  std::size_t layer_count);

// A caller's stage timer: start() once, then record(phase) after each phase.
class PhaseTimer {
 public:
  virtual ~PhaseTimer() = default;
  virtual void start() = 0;
  virtual void record(const std::string& phase_name) = 0;
};

struct CompositeOptions {
  PhaseTimer* timer = nullptr;
  std::vector<std::string>* debug_notes = nullptr;  // one-line diagnostics appended when given
  const LayerDrawer* drawer = nullptr;              // builtin_layer_drawer() when null
  // Text and shape frames the filter graph may hold in memory per call; past it the call is composited
  // frame by frame, which streams.
  std::size_t prerender_budget_bytes = std::size_t{2} << 30;
  // The filter-graph run is killed when its output has not grown for this long (kovtan::clock() seconds).
  double stall_limit_s = 300.0;
  // How long the frame-by-frame compositor waits for its encoder after the last frame.
  double encoder_wait_s = 120.0;

  const LayerDrawer& drawer_or_builtin() const { return drawer ? *drawer : builtin_layer_drawer(); }
  void note(const std::string& line) const {
    if (debug_notes) debug_notes->push_back(line);
  }
};

// The layer's `type` text ("video" when absent).
std::string layer_type(const Json& layer);
// A numeric key as a double: `fallback` when absent (or null for optional keys passed with allow_null).
double layer_number(const Json& layer, const char* key, double fallback);
// The layer's keyframes, or the one neutral keyframe when the key is absent.
Json layer_keyframes(const Json& layer);
// Throws std::invalid_argument unless `layers` is an array of objects.
void require_layer_list(const Json& layers);

// Every cue of the audio-cue layers, in layer and cue order, each a copy whose `at_time` is its own
// (default 0.0) plus the layer's `start_time` (default 0.0).
std::vector<Json> collect_cues(const Json& layers);
// Renders the cues over `total_duration` seconds into "<tmpdir>/synth_audio.wav" (mono float at 44100 Hz)
// and returns its path; nullopt without cues.
std::optional<std::string> write_cue_audio(const std::vector<Json>& cues, double total_duration,
                                           const std::string& tmpdir);

// Whether the base file has an audio stream (false when the probe has no answer).
bool base_has_audio(const std::string& input_path);

// The statement that brings the cue track (`cue_label`) of a base without sound to the export's format into
// [aout]: the cues are written at the synthesiser's own rate and channel count.
std::string cue_alone_statement(const std::string& cue_label);

// The statement that mixes the base's own sound (`base_label`) with the cue track (`cue_label`) into [aout]:
// both at full level, then padded and cut to `picture_s` (sound_to_picture_filter), so a base whose sound
// ends before its picture never makes -shortest cut the picture.
std::string cue_mix_statement(const std::string& base_label, const std::string& cue_label,
                              std::optional<double> picture_s);

}  // namespace kovtan::compositing
