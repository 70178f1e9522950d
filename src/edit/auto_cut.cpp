#include "edit/auto_cut.h"

#include <algorithm>
#include <vector>

#include "common/json_text.h"
#include "common/pycompat.h"
#include "common/services.h"
#include "edit/edit_common.h"

namespace kovtan::timeline_edit {
namespace {

constexpr const char* kOperation = "auto_cut_silence";
// A closed range must be longer than this to be kept.
constexpr double kMinRangeS = 0.02;

struct Word {
  std::string text;
  double start, end;
};

bool is_trimmable(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimmed, lower-cased, then stripped of . , ! ? at both ends.
std::string normal_form(const std::string& word) {
  std::size_t a = 0, b = word.size();
  while (a < b && is_trimmable(word[a])) ++a;
  while (b > a && is_trimmable(word[b - 1])) --b;
  std::string text = pycompat::lower(word.substr(a, b - a));
  auto punct = [](char c) { return c == '.' || c == ',' || c == '!' || c == '?'; };
  a = 0;
  b = text.size();
  while (a < b && punct(text[a])) ++a;
  while (b > a && punct(text[b - 1])) --b;
  return text.substr(a, b - a);
}

std::vector<bool> filler_flags(const std::vector<Word>& words, const std::set<std::string>& vocabulary) {
  std::vector<bool> flags(words.size(), false);
  std::vector<std::string> forms;
  for (const auto& w : words) forms.push_back(normal_form(w.text));
  for (std::size_t i = 0; i < words.size();) {
    if (i + 1 < words.size() && vocabulary.count(forms[i] + " " + forms[i + 1])) {
      flags[i] = flags[i + 1] = true;
      i += 2;
    } else {
      flags[i] = vocabulary.count(forms[i]) > 0;
      i += 1;
    }
  }
  return flags;
}

// Keep ranges in sweep order; a range that starts at or before the previous one's end extends it, so no
// stretch of the source is kept twice.
class Ranges {
 public:
  void add(double start, double end) {
    if (!ranges_.empty() && start <= ranges_.back().second) {
      ranges_.back().second = std::max(ranges_.back().second, end);
      return;
    }
    ranges_.emplace_back(start, end);
  }
  void add_if_long(double start, double end) {
    if (end > start + kMinRangeS) add(start, end);
  }
  bool empty() const { return ranges_.empty(); }
  Json to_json() const {
    Json out = Json::array();
    for (const auto& [s, e] : ranges_) out.push_back(Json::array({s, e}));
    return out;
  }

 private:
  std::vector<std::pair<double, double>> ranges_;
};

Json success(Json keep_ranges) {
  Json result = Json::object();
  result["success"] = true;
  result["keep_ranges"] = std::move(keep_ranges);
  result["operation"] = kOperation;
  return result;
}

const timeline::Clip* find_clip(const timeline::Timeline& timeline, const std::string& clip_id) {
  for (const auto& track : timeline.tracks) {
    for (const auto& clip : track.clips) {
      if (clip.id == Json(clip_id)) return &clip;
    }
  }
  return nullptr;
}

std::vector<Word> words_in_range(const Json& transcript, double in, double clip_end) {
  std::vector<Word> words;
  for (const Json& w : transcript) {
    Word word{w.at("word").get<std::string>(), w.at("start").get<double>(), w.at("end").get<double>()};
    if (word.start >= in && word.end <= clip_end) words.push_back(std::move(word));
  }
  std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.start < b.start; });
  return words;
}

Json sweep(const std::vector<Word>& words, const std::vector<bool>& fillers, double in, double out,
           const AutoCutOptions& o) {
  Ranges ranges;
  double range_start = in, cursor = in;
  bool after_filler = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    // The stretch between a filler's cut and the next word stays, however close the word follows.
    if (after_filler) range_start = std::min(range_start, w.start);
    after_filler = fillers[i];
    const double gap = w.start - cursor;
    if (fillers[i]) {
      ranges.add_if_long(range_start, std::min(cursor + o.pad_s, w.start));
      range_start = std::max(in, w.end + o.pad_s);
    } else if (o.remove_silence && gap >= o.min_silence_s) {
      ranges.add_if_long(range_start, std::min(cursor + o.pad_s, w.start));
      range_start = std::max(in, w.start - o.pad_s);
    }
    cursor = w.end;
  }
  if (o.remove_silence && out - cursor >= o.min_silence_s) {
    ranges.add_if_long(range_start, std::min(cursor + o.pad_s, out));
  } else if (range_start < out) {
    ranges.add(range_start, out);
  }
  if (ranges.empty()) return Json::array({Json::array({in, out})});
  return ranges.to_json();
}

}  // namespace

const std::set<std::string>& DEFAULT_FILLER_WORDS() {
  static const std::set<std::string> words = {
      "um",       "umm",      "uh",    "uhh",    "ah",      "eh",      "hm",       "hmm",
      "like",     "actually", "basically", "literally", "honestly", "right", "you know", "i mean",
      "sort of",  "kind of",  "okay so", "so yeah", "you see"};
  return words;
}

Json compute_auto_cut_keep_ranges(const timeline::Timeline& timeline, const std::string& clip_id,
                                  const AutoCutOptions& options) {
  const auto db = services::get_sync_db();
  const std::set<std::string>& vocabulary = options.filler_words ? *options.filler_words : DEFAULT_FILLER_WORDS();
  const timeline::Clip* clip = find_clip(timeline, clip_id);
  if (!clip) return failure_record("No clip found with id " + quoted_text(clip_id), kOperation);
  if (is_ramped(*clip)) {
    return failure_record("auto_cut_silence does not support a speed-ramped clip yet — remove its speed_curve first",
                          kOperation);
  }
  if (!is_asset_clip(*clip)) return failure_record("auto_cut_silence only applies to an asset-backed clip", kOperation);
  const auto doc = db->collection("assets").find_one(Json{{"_id", clip->source_asset_id}});
  if (!doc)
    return failure_record("No asset found with id " + json_text::quoted_value_text(clip->source_asset_id), kOperation);
  const auto transcript = doc->find("transcript_words");
  if (transcript == doc->end() || transcript->is_null()) {
    return failure_record("This clip's source asset hasn't been analyzed yet — try again once analysis finishes",
                          kOperation);
  }
  const double in = clip_real(*clip, clip->in_point_s, "in_point_s");
  const double out = clip_real(*clip, clip->out_point_s, "out_point_s");
  const double clip_end = in + clip->source_duration_s().get<double>();
  const std::vector<Word> words = words_in_range(*transcript, in, clip_end);
  if (words.empty()) return success(Json::array({Json::array({clip->in_point_s, clip->out_point_s})}));
  const std::vector<bool> fillers =
      options.remove_filler_words ? filler_flags(words, vocabulary) : std::vector<bool>(words.size(), false);
  return success(sweep(words, fillers, in, out, options));
}

}  // namespace kovtan::timeline_edit
