// Typed errors of the engine. Each carries the user's sentence as its message, so a driver can report
// `what()` as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace kovtan {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The render pipeline's failures.
class RenderError : public Error {
 public:
  using Error::Error;
};

// A LUT that cannot be read or built.
class LutError : public Error {
 public:
  using Error::Error;
};

// A capsule that cannot be opened or trusted.
class CapsuleError : public Error {
 public:
  using Error::Error;
};

// A job asked for something that the capsule or the offline runtime does not provide.
class CapsuleAccessError : public Error {
 public:
  using Error::Error;
};

// Tracking failures.
class TrackError : public Error {
 public:
  using Error::Error;
};

// Camera-solve failures, a kind of tracking failure.
class SolveError : public TrackError {
 public:
  using TrackError::TrackError;
};

// A wait on a child or a peer that ran past its time limit.
class TimeoutError : public Error {
 public:
  using Error::Error;
};


}  // namespace kovtan
