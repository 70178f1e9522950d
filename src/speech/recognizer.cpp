#include "speech/recognizer.h"

#include <chrono>
#include <cmath>
#include <optional>

#include "common/model_contract.h"
#include "common/pycompat.h"
#include "common/utf8_text.h"
#include "speech/log_mel.h"
#include "speech/onnx_session.h"

namespace kovtan::speech {
namespace {

constexpr const char* kBlankToken = "<blk>";
constexpr double kWordTailS = 0.16;
constexpr double kMinWordS = 0.04;

// Line ends as the token list's writers may use them: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, U+2028, U+2029.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      len = 1;
    } else if (c == '\r') {
      len = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      len = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      len = 3;
    }
    if (len == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The id's value when it fits in 63 bits (leading zeros read as the number they write).
std::optional<int64_t> id_value(std::string_view digits) {
  int64_t v = 0;
  for (char d : digits) {
    if (v > (INT64_MAX - (d - '0')) / 10) return std::nullopt;
    v = v * 10 + (d - '0');
  }
  return v;
}

std::string strip_word_start(std::string_view token, bool& starts_word) {
  const std::string_view mark = WORD_START;
  starts_word = token.substr(0, mark.size()) == mark;
  while (token.substr(0, mark.size()) == mark) token.remove_prefix(mark.size());
  return std::string(token);
}

// What the recogniser feeds and reads (models/README.md, "Speech recogniser"): the inputs "audio_signal"
// float [1, 80, T] and "length" int64 [1], and a first output of float [1, T', V].
void check_speech_model(std::string_view bytes, const std::string& file) {
  const models::ModelContract contract(file, "Speech recogniser");
  const models::OnnxSignature sig = contract.signature(bytes);
  contract.inputs(sig, {{"audio_signal", models::kOnnxFloat, {1, N_MELS, -1}}, {"length", models::kOnnxInt64, {1}}});
  if (sig.outputs.empty()) contract.refuse("the model must have an output");
  contract.declared(sig.outputs[0], {"", models::kOnnxFloat, {1, -1, -1}}, "output 0 ('" + sig.outputs[0].name + "')");
}

}  // namespace

const std::string* TokenMap::find(int64_t id) const {
  auto it = text.find(id);
  return it == text.end() ? nullptr : &it->second;
}

TokenMap parse_token_list(std::string_view tokens) {
  // Every id as it first appears, keyed by its digits without leading zeros (so "007" is id 7); ids that do
  // not fit 63 bits still count as entries and may carry the blank, but no network column can match them.
  struct Entry {
    std::optional<int64_t> id;
    std::string token;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> by_digits;
  for (std::string_view line : split_lines(tokens)) {
    const size_t blank_at = line.rfind(' ');
    if (blank_at == std::string_view::npos || blank_at == 0) continue;
    const std::string_view token = line.substr(0, blank_at), digits = line.substr(blank_at + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string key(digits.substr(std::min(digits.find_first_not_of('0'), digits.size())));
    auto [it, fresh] = by_digits.emplace(key, entries.size());
    if (fresh) entries.push_back({id_value(digits), {}});
    entries[it->second].token = std::string(token);  // a later line replaces the text, the place stays
  }

  TokenMap map;
  map.entries = entries.size();
  map.blank = static_cast<int64_t>(entries.size());
  for (const Entry& e : entries) {
    if (e.token == kBlankToken) map.blank = e.id.value_or(-1);
    if (!e.id) continue;
    map.order.push_back(*e.id);
    map.text[*e.id] = e.token;
  }
  return map;
}

std::vector<TokenSpan> greedy_ctc_spans(std::span<const float> logprobs, int64_t frames, int64_t classes,
                                        const TokenMap& tokens) {
  std::vector<TokenSpan> spans;
  int64_t prev = tokens.blank;
  for (int64_t f = 0; f < frames; ++f) {
    const float* row = logprobs.data() + f * classes;
    int64_t id = 0;
    for (int64_t c = 1; c < classes; ++c) {
      if (row[c] > row[id]) id = c;
    }
    const double prob = std::exp(static_cast<double>(row[id]));
    const std::string* text = id != tokens.blank ? tokens.find(id) : nullptr;
    if (id == prev) {
      if (text) {
        spans.back().last = f;
        spans.back().prob = std::max(spans.back().prob, prob);
      }
      continue;
    }
    prev = id;
    if (text) spans.push_back({*text, f, f, prob});
  }
  return spans;
}

std::vector<TranscriptWord> words_from_spans(const std::vector<TokenSpan>& spans, double duration_s, double offset_s) {
  struct Building {
    std::string word;
    int64_t first, last;
    std::vector<double> probs;
  };
  std::vector<Building> building;
  for (const TokenSpan& span : spans) {
    if (span.token.starts_with('<')) continue;
    bool starts_word = false;
    std::string text = strip_word_start(span.token, starts_word);
    if (starts_word || building.empty()) {
      if (!text.empty()) building.push_back({std::move(text), span.first, span.last, {span.prob}});
    } else {
      Building& w = building.back();
      w.word += text;
      w.last = span.last;
      w.probs.push_back(span.prob);
    }
  }

  std::vector<TranscriptWord> words;
  for (size_t i = 0; i < building.size(); ++i) {
    const Building& w = building[i];
    const double start = w.first * FRAME_S;
    const double frames_end = (w.last + 1) * FRAME_S;
    const double natural_end = frames_end + kWordTailS;
    const double next_start = i + 1 < building.size() ? building[i + 1].first * FRAME_S : duration_s;
    const double end = std::min({std::max(next_start, frames_end), natural_end, duration_s});
    double sum = 0.0;
    for (double p : w.probs) sum += p;
    words.push_back({w.word, pycompat::py_round(offset_s + start, 2),
                     pycompat::py_round(offset_s + std::max(end, start + kMinWordS), 2),
                     pycompat::py_round(sum / static_cast<double>(w.probs.size()), 3)});
  }
  return words;
}

Recognizer::Recognizer(std::string_view model_bytes, std::string_view tokens, int threads,
                       const std::string& model_file)
    : _session(std::make_unique<OnnxSession>(model_bytes, threads)) {
  check_speech_model(model_bytes, model_file);
  // The token list is the model's text and its words go into the posted transcript: kept valid UTF-8.
  _vocab = parse_token_list(utf8_text::valid(tokens));
}

Recognizer::~Recognizer() = default;

Recognizer::Recognizer(Recognizer&& other) noexcept
    : _session(std::move(other._session)), _vocab(std::move(other._vocab)), network_ns_(other.network_ns_.load()) {}

std::vector<TokenSpan> Recognizer::_tokens(std::span<const float> audio) const {
  const FeatureMatrix feats = log_mel(audio);
  const auto t0 = std::chrono::steady_clock::now();
  const OnnxSession::Tensor out = _session->run(feats, valid_frames(audio.size()));
  network_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  if (out.shape.size() != 3) throw SpeechError("the speech model's output is not [batch, frames, tokens]");
  const int64_t frames = out.shape[0] > 0 ? out.shape[1] : 0, classes = out.shape[2];
  if (classes <= 0) return {};
  return greedy_ctc_spans(std::span<const float>(out.data).first(frames * classes), frames, classes, _vocab);
}

std::vector<TranscriptWord> Recognizer::words(std::span<const float> audio, double offset_s) const {
  const double duration = static_cast<double>(audio.size()) / SAMPLE_RATE;
  return words_from_spans(_tokens(audio), duration, offset_s);
}

}  // namespace kovtan::speech
