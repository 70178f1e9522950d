// Errors of reading a timeline document or a value held in the timeline records. Both carry a sentence the
// render job can show as it stands; they are not RenderErrors, so they pass through the render driver.
#pragma once

#include "common/errors.h"

namespace kovtan::timeline {

// A required key is missing: the document's "_id", a speed point's "t_s" or "speed".
class MissingKeyError : public kovtan::Error {
 public:
  using Error::Error;
};

// A value of the wrong kind where a reader uses it: a track list that is not a list of maps, text where a
// number belongs, a transition that is not a map.
class WrongKindError : public kovtan::Error {
 public:
  using Error::Error;
};

}  // namespace kovtan::timeline
