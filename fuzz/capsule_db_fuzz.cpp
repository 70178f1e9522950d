// The capsule's document database: a JSON value {"capsule": ..., "collection": name, "filter": ...,
// "projection": ...} builds the database from the capsule as the render job does and looks up with the
// filter. Only the refusals the database documents may come out.
#include <stdexcept>

#include "capsule/capsule_db.h"
#include "common/json.h"
#include "fuzz_input.h"

namespace {
constexpr size_t kMaxInput = 32 * 1024;
}

using kovtan::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  using namespace kovtan::capsule_runtime;
  const auto parsed = kovtan::fuzz::json_input(data, size);
  if (!parsed) return 0;
  const Json& input = *parsed;
  if (!input.is_object()) return 0;
  const Json& capsule = input.contains("capsule") ? input["capsule"] : input;
  const Json filter = input.value("filter", Json(nullptr));
  const Json projection = input.value("projection", Json(nullptr));
  try {
    CapsuleDB db(capsule);
    std::vector<std::string> names = db.collection_names();
    if (input.contains("collection") && input["collection"].is_string()) names.push_back(input["collection"]);
    for (const auto& name : names) {
      const Collection& c = name.starts_with("_") ? db[name] : db.attr(name);
      auto one = c.find_one(filter, projection);
      auto all = c.find(filter, projection);
      if (one.has_value() != !all.empty()) kovtan::fuzz::property_broken("find_one and find disagree");
      if (one && *one != all.front()) kovtan::fuzz::property_broken("find_one is not the first of find");
    }
  } catch (const kovtan::CapsuleAccessError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
