#include "common/tool_result.h"

#include <stdexcept>

#include "common/utf8_text.h"

namespace kovtan {

ToolResult ToolResult::ok() {
  Json r = Json::object();
  r["success"] = true;
  r["error"] = nullptr;
  return ToolResult(std::move(r));
}

ToolResult ToolResult::failure(std::string error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = utf8_text::valid(error);
  return ToolResult(std::move(r));
}

ToolResult ToolResult::failure(std::string error, std::string operation) {
  ToolResult r = failure(std::move(error));
  r.record_["operation"] = std::move(operation);
  return r;
}

ToolResult ToolResult::from_json(Json record) {
  if (!record.is_object() || record.size() < 2) {
    throw std::invalid_argument("a tool result must be an object that starts with success and error");
  }
  auto it = record.begin();
  bool starts_right = it.key() == "success" && (++it).key() == "error";
  if (!starts_right) throw std::invalid_argument("a tool result must start with success and error");
  return ToolResult(std::move(record));
}

bool ToolResult::success() const {
  auto it = record_.find("success");
  return it != record_.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> ToolResult::error() const {
  auto it = record_.find("error");
  if (it == record_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> ToolResult::operation() const {
  auto it = record_.find("operation");
  if (it == record_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolResult& ToolResult::set_operation(const std::string& name) { return place_operation(name); }

ToolResult& ToolResult::place_operation(Json name) {
  if (record_.contains("operation")) {
    record_["operation"] = std::move(name);
    return *this;
  }
  // Rebuild so that `operation` lands third, ahead of any field added before it.
  Json rebuilt = Json::object();
  for (auto it = record_.begin(); it != record_.end(); ++it) {
    rebuilt[it.key()] = std::move(it.value());
    if (it.key() == "error") rebuilt["operation"] = name;
  }
  if (!rebuilt.contains("operation")) rebuilt["operation"] = name;
  record_ = std::move(rebuilt);
  return *this;
}

ToolResult& ToolResult::set(const std::string& key, Json value) {
  if (key == "operation") return place_operation(std::move(value));
  record_[key] = std::move(value);
  return *this;
}

bool ToolResult::contains(const std::string& key) const { return record_.contains(key); }

const Json& ToolResult::at(const std::string& key) const {
  auto it = record_.find(key);
  if (it == record_.end()) throw std::out_of_range("the tool result has no member '" + key + "'");
  return *it;
}

std::string ToolResult::dumps() const { return json::dumps(record_); }

}  // namespace kovtan
