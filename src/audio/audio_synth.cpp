#include "audio/audio_synth.h"

#include <cmath>
#include <initializer_list>
#include <utility>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "common/pycompat.h"

namespace kovtan::audio_synth {
namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string shown(const Json& value) {
  try {
    return json::dumps(value);
  } catch (const std::exception&) {
    return "an unreadable value";
  }
}

// A parameter that the instruments compute with: a JSON number (true and false count as 1 and 0).
double number(const Json& value, std::string_view what) {
  if (value.is_number() || value.is_boolean()) return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
  throw std::invalid_argument(std::string(what) + " must be a number, not " + shown(value));
}

template <class Params>
using NumberFields = std::initializer_list<std::pair<std::string_view, double Params::*>>;

// An instrument's parameters with every key of `fields` that `params` holds read as a number into its field.
template <class Params>
Params numbers_of(const Json& params, std::string_view type, NumberFields<Params> fields, Params p = {}) {
  for (const auto& [key, field] : fields) {
    if (const Json* v = member(params, key)) p.*field = number(*v, std::string(type) + " cue '" + std::string(key) + "'");
  }
  return p;
}

Signal kick_cue(const Json& c) {
  using P = KickParams;
  return synth_kick(numbers_of<P>(
      c, "kick", {{"duration", &P::duration}, {"freq_start", &P::freq_start}, {"freq_end", &P::freq_end}, {"vol", &P::vol}}));
}

Signal hat_cue(const Json& c) {
  HatParams p = numbers_of<HatParams>(c, "hat", {{"duration", &HatParams::duration}, {"vol", &HatParams::vol}});
  if (const Json* open = member(c, "open")) p.open = !pycompat::reads_as_false(*open);
  return synth_hat(p);
}

Signal snare_cue(const Json& c) {
  return synth_snare(numbers_of<SnareParams>(c, "snare", {{"duration", &SnareParams::duration}, {"vol", &SnareParams::vol}}));
}

Signal sub_pulse_cue(const Json& c) {
  using P = SubPulseParams;
  return synth_sub_pulse(numbers_of<P>(c, "sub_pulse", {{"freq", &P::freq}, {"duration", &P::duration}, {"vol", &P::vol}}));
}

Signal pluck_cue(const Json& c) {
  const Json* freq = member(c, "freq");
  if (!freq) throw std::invalid_argument("a pluck cue needs 'freq'");
  const PluckParams p = numbers_of<PluckParams>(c, "pluck", {{"duration", &PluckParams::duration}, {"vol", &PluckParams::vol}});
  return synth_pluck(number(*freq, "pluck cue 'freq'"), p);
}

Signal chime_cue(const Json& c) {
  return synth_chime(
      numbers_of<ChimeParams>(c, "chime", {{"base_freq", &ChimeParams::base_freq}, {"duration", &ChimeParams::duration}}));
}

Signal whoosh_cue(const Json& c) {
  WhooshParams p = numbers_of<WhooshParams>(c, "whoosh", {{"duration", &WhooshParams::duration}});
  if (const Json* direction = member(c, "direction")) {
    // Only the text "down" picks the lower band; any other value, text or not, the upper one.
    p.direction = direction->is_string() ? direction->get<std::string>() : std::string();
  }
  return synth_whoosh(p);
}

Signal impact_cue(const Json& c) {
  return synth_impact(numbers_of<ImpactParams>(
      c, "impact", {{"duration", &ImpactParams::duration}, {"intensity", &ImpactParams::intensity}}));
}

Signal riser_cue(const Json& c) {
  using P = RiserParams;
  return synth_riser(
      numbers_of<P>(c, "riser", {{"duration", &P::duration}, {"freq_start", &P::freq_start}, {"freq_end", &P::freq_end}}));
}

long long beat_count(const Json& cue) {
  const Json* beats = member(cue, "beats");
  if (!beats) return 4;
  if (beats->is_boolean()) return beats->get<bool>() ? 1 : 0;
  if (beats->is_number_integer() &&
      (!beats->is_number_unsigned() || beats->get<unsigned long long>() <= std::numeric_limits<long long>::max())) {
    return beats->get<long long>();
  }
  throw std::invalid_argument("beat_pattern cue 'beats' must be a whole number, not " + shown(*beats));
}

// The pluck notes that a pattern of `beats` beats plays: entries past the last beat are never read.
std::vector<std::optional<double>> pluck_notes(const Json& value, long long beats) {
  std::vector<std::optional<double>> notes;
  if (pycompat::reads_as_false(value)) return notes;
  if (!value.is_array()) {
    if (beats > 0) throw std::invalid_argument("beat_pattern cue 'with_pluck' must be a list, not " + shown(value));
    return notes;
  }
  notes.resize(value.size());
  for (std::size_t i = 0; i < value.size() && static_cast<long long>(i) < beats; ++i) {
    if (!value[i].is_null()) notes[i] = number(value[i], "beat_pattern cue 'with_pluck' note");
  }
  return notes;
}

Signal beat_pattern_cue(const Json& cue) {
  const long long beats = beat_count(cue);
  BeatPattern p =
      numbers_of<BeatPattern>(cue, "beat_pattern", {{"bpm", &BeatPattern::bpm}, {"intensity", &BeatPattern::intensity}});
  auto flag = [&](std::string_view key, bool& field) {
    if (const Json* v = member(cue, key)) field = !pycompat::reads_as_false(*v);
  };
  flag("with_kick", p.with_kick);
  flag("with_hat", p.with_hat);
  flag("with_sub", p.with_sub);
  flag("with_snare", p.with_snare);
  flag("dense_hats", p.dense_hats);
  if (const Json* pluck = member(cue, "with_pluck")) p.with_pluck = pluck_notes(*pluck, beats);
  return render_beat_pattern(beats, p);
}

// Adds the voice cue's sound into into[0, room), reading its file a block at a time; a file that is refused
// or cannot be read adds nothing and leaves a warning.
void mix_voice_cue(const Json& cue, float* into, std::size_t room) {
  const Json* path = member(cue, "audio_path");
  if (!path || pycompat::reads_as_false(*path)) return;
  const std::string shown_path = path->is_string() ? pycompat::py_repr(path->get<std::string>()) : shown(*path);
  try {
    if (!path->is_string()) throw std::invalid_argument("the path is not a text");
    _mix_voice_file(path->get<std::string>(), into, room);
  } catch (const std::exception& e) {
    log::get("audio_synth")->warn("skipping the voice cue {}: {}", shown_path, e.what());
  }
}

// The parameters of `cue` that its instrument accepts.
Json accepted_params(const Json& cue, std::string_view type) {
  Json params = Json::object();
  for (const CueParamKeys& entry : CUE_PARAM_KEYS) {
    if (entry.type != type) continue;
    for (std::string_view key : entry.keys) {
      if (const Json* v = member(cue, key)) params[std::string(key)] = *v;
    }
  }
  return params;
}

std::optional<Signal> cue_sound(const Json& cue, const std::string& type) {
  if (type == "beat_pattern") return beat_pattern_cue(cue);
  for (const SynthFunc& f : SYNTH_FUNCS) {
    if (f.type == type) return f.render(accepted_params(cue, type));
  }
  return std::nullopt;
}

std::size_t mix_length(double total_duration) {
  const double x = total_duration * SAMPLE_RATE;
  if (!std::isfinite(x)) {
    throw std::invalid_argument("an audio-cue mix of " + pycompat::py_float_str(total_duration) +
                                " seconds has no length");
  }
  return x < 2.0 ? 1 : static_cast<std::size_t>(x);
}

double cue_time(const Json& cue) {
  const Json* at = member(cue, "at_time");
  if (!at) return 0.0;
  std::optional<double> seconds = pycompat::to_float(*at);
  if (!seconds) throw std::invalid_argument("a cue's at_time must be a number, not " + shown(*at));
  return *seconds;
}

}  // namespace

const std::array<SynthFunc, 9> SYNTH_FUNCS = {{
    {"kick", kick_cue},
    {"hat", hat_cue},
    {"snare", snare_cue},
    {"sub_pulse", sub_pulse_cue},
    {"pluck", pluck_cue},
    {"chime", chime_cue},
    {"whoosh", whoosh_cue},
    {"impact", impact_cue},
    {"riser", riser_cue},
}};

const std::array<CueParamKeys, 10> CUE_PARAM_KEYS = {{
    {"kick", {"duration", "freq_start", "freq_end", "vol"}},
    {"hat", {"duration", "vol", "open"}},
    {"snare", {"duration", "vol"}},
    {"sub_pulse", {"freq", "duration", "vol"}},
    {"pluck", {"freq", "duration", "vol"}},
    {"chime", {"base_freq", "duration"}},
    {"whoosh", {"duration", "direction"}},
    {"impact", {"duration", "intensity"}},
    {"riser", {"duration", "freq_start", "freq_end"}},
    {"voice", {"audio_path"}},
}};

Signal render_audio_cues(const std::vector<Json>& cues, double total_duration) {
  Signal mix(mix_length(total_duration), 0.0f);
  const double end_sample = static_cast<double>(mix.size());
  for (const Json& cue : cues) {
    const Json* type_value = member(cue, "type");
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : std::string();
    const double at = cue_time(cue) * SAMPLE_RATE;
    if (at >= end_sample) continue;  // past the end, +inf included
    if (std::isnan(at) || std::isinf(at)) {
      throw std::invalid_argument("a cue's at_time of " + pycompat::py_float_str(at / SAMPLE_RATE) + " is not a time");
    }
    const double start_sample = std::trunc(at);
    if (start_sample < 0) continue;
    const auto start = static_cast<std::size_t>(start_sample);

    // Only the part of a cue inside the mix is made, however long the cue is.
    const std::size_t room = mix.size() - start;
    if (type == "voice") {
      mix_voice_cue(cue, mix.data() + start, room);
      continue;
    }
    const SoundLimit limit(room);
    const std::optional<Signal> sound = cue_sound(cue, type);
    if (!sound) continue;
    const std::size_t end = std::min(mix.size(), start + sound->size());
    for (std::size_t i = start; i < end; ++i) mix[i] += (*sound)[i - start];
  }
  _bound_peak(mix, 0.98f);
  return mix;
}

}  // namespace kovtan::audio_synth
