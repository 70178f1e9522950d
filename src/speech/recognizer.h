// The speech recogniser: a CTC network run by ONNX Runtime on the CPU, with its token list. One chunk of
// 16 kHz float samples becomes log-mel features, one network run (inputs "audio_signal" [1, 80, T] and
// "length" [1]; first output [1, T', V] log-probabilities, one output frame per FRAME_S), a greedy CTC
// collapse into token spans, and timed words: a token that begins with WORD_START starts a word, one that
// begins with "<" never becomes text.
// Token list: one "<token> <id>" per line, the id after the line's last blank; lines that do not fit are
// skipped; the blank is the id of "<blk>" (the last such id in the list's order), else the number of ids.
// Thread-safety: a Recognizer is used by one thread at a time; it never changes after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/speech_types.h"

namespace kovtan::speech {

class OnnxSession;

// The token list: ids in the order each first appears, with their texts.
struct TokenMap {
  std::vector<int64_t> order;  // ids as they first appear (ids beyond 64 bits are kept out: no column has them)
  std::unordered_map<int64_t, std::string> text;
  size_t entries = 0;  // distinct ids, the out-of-range ones included
  int64_t blank = 0;   // -1 when "<blk>" carries an id no network column can have

  const std::string* find(int64_t id) const;
};

TokenMap parse_token_list(std::string_view tokens);

// One emitted token: the run of output frames [first, last] and its best frame's probability.
struct TokenSpan {
  std::string token;
  int64_t first = 0;
  int64_t last = 0;
  double prob = 0.0;
  friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};

// Greedy CTC over `frames` rows of `classes` log-probabilities (row-major): each row's best id (the lowest
// on ties); runs of one id make one span; blanks and ids missing from `tokens` emit nothing.
std::vector<TokenSpan> greedy_ctc_spans(std::span<const float> logprobs, int64_t frames, int64_t classes,
                                        const TokenMap& tokens);

// Words of one chunk from its spans. A word starts at its first frame, ends 0.16 s after its last frame at
// the latest, never after the next word's start or the chunk's end, and lasts at least 0.04 s; times are
// shifted by `offset_s` and rounded to 2 decimals, confidences (mean span probability) to 3.
std::vector<TranscriptWord> words_from_spans(const std::vector<TokenSpan>& spans, double duration_s, double offset_s);

class Recognizer {
 public:
  // `model_bytes`: the ONNX file's content; `tokens`: the token-list text; `threads` > 0 sets ONNX Runtime's
  // intra-op threads; `model_file` names the model in a refusal. Opens ONNX Runtime on first use. Throws
  // SpeechError when it cannot be opened or the model cannot be loaded, models::ModelContractError when the
  // model breaks the contract of models/README.md ("Speech recogniser").
  Recognizer(std::string_view model_bytes, std::string_view tokens, int threads = 0,
             const std::string& model_file = "speech_en.onnx");
  ~Recognizer();
  Recognizer(Recognizer&&) noexcept;

  std::vector<TokenSpan> _tokens(std::span<const float> audio) const;
  std::vector<TranscriptWord> words(std::span<const float> audio, double offset_s = 0.0) const;

  const TokenMap& vocab() const { return _vocab; }
  // Wall time spent inside the network's runs so far, for benchmarks.
  double network_seconds() const { return network_ns_.load() / 1e9; }

 private:
  std::unique_ptr<OnnxSession> _session;
  TokenMap _vocab;
  mutable std::atomic<int64_t> network_ns_{0};
};

}  // namespace kovtan::speech
