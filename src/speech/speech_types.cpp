#include "speech/speech_types.h"

namespace kovtan::speech {

Json TranscriptWord::to_json() const {
  Json j = Json::object();
  j["word"] = word;
  j["start"] = start;
  j["end"] = end;
  j["confidence"] = confidence;
  return j;
}

Json TranscriptSegment::to_json() const {
  Json j = Json::object();
  j["start"] = start;
  j["end"] = end;
  j["text"] = text;
  return j;
}

}  // namespace kovtan::speech
