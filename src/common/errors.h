// Typed errors of the engine. Each carries the user's sentence as its message, so a driver can report
// `what()` as it stands. The sentence often quotes outside text (a child's error output, a model's names, a
// file name), so it is kept as valid UTF-8: a byte that starts no well-formed sequence becomes U+FFFD, and
// an event line or a post can always carry the message.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "common/utf8_text.h"

namespace kovtan {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(utf8_text::valid(what)) {}
  explicit Error(const char* what) : Error(std::string(what)) {}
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

// The demangled name of an exception's dynamic type ("kovtan::RenderError", "std::invalid_argument"), or the
// mangled one when it cannot be demangled: what a log line or a failure report names a failure by.
std::string exception_type_name(const std::exception& e);

}  // namespace kovtan
