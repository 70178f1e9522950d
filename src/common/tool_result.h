// The result record of media operations and editing tools: an ordered JSON object whose first members are
// always `success` and `error`, then, when set, `operation`, then the operation's fields in the order they
// were added. Tools return it instead of throwing. Thread-safety: a plain value; copies are independent.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kovtan {

class ToolResult {
 public:
  // `success` true, `error` null.
  static ToolResult ok();
  // `success` false, `error` the message (made valid UTF-8: it often quotes a child's or a library's words,
  // and goes into events and posts); with an operation name, `operation` follows.
  static ToolResult failure(std::string error);
  static ToolResult failure(std::string error, std::string operation);
  // Adopts a record built elsewhere. Throws std::invalid_argument unless it is an object whose first two
  // members are `success` and `error`.
  static ToolResult from_json(Json record);

  // True only when `success` is the boolean true; anything else reads as a failure.
  bool success() const;
  // The `error` text; nullopt when it is null or not a text.
  std::optional<std::string> error() const;
  // The `operation` name; nullopt when absent.
  std::optional<std::string> operation() const;

  // Puts `operation` right after `error` (replacing an earlier name in place); returns *this.
  ToolResult& set_operation(const std::string& name);
  // Appends a field at the end, or replaces the value in place when the key is already there ("operation"
  // goes through set_operation, so it keeps its third place); returns *this.
  ToolResult& set(const std::string& key, Json value);

  bool contains(const std::string& key) const;
  // The value under `key`; throws std::out_of_range when it is absent.
  const Json& at(const std::string& key) const;
  const Json& json() const { return record_; }
  // The record as one line of JSON text (json::dumps).
  std::string dumps() const;

  // Members, values and their order must all agree.
  friend bool operator==(const ToolResult& a, const ToolResult& b) { return a.record_ == b.record_; }

 private:
  explicit ToolResult(Json record) : record_(std::move(record)) {}
  ToolResult& place_operation(Json name);
  Json record_;
};

}  // namespace kovtan
