// Runs the built kovtan-engine as the desktop application does: a command word, one request on standard
// input, event lines read back from standard output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace kovtan::testing {

struct EngineRun {
  int exit_code = 0;
  std::string out;
  std::string err;
  // watch_engine only: for each line of `out`, the seconds from the engine's start until it had come whole.
  std::vector<double> line_times_s;
  // Standard output split into parsed lines; throws unless every line is JSON ending in a single line feed.
  std::vector<Json> events() const;
};

struct EngineRunOptions {
  std::optional<std::string> stdin_text;         // nothing: stdin stays open and is never written
  std::map<std::string, std::string> env;        // added to (or replacing) the test's own environment
  std::vector<std::string> unset_env;
  double timeout_s = 120;
  // A command the engine is started through, before its own path (e.g. {"prlimit", "--nofile=64", "--"});
  // empty: none.
  std::vector<std::string> wrapper;
};

EngineRun run_engine(const std::vector<std::string>& args, const EngineRunOptions& opts = {});

// As run_engine with `stdin_text` given, also noting when each event line came (line_times_s); the time
// limit covers the whole run. For tests whose promise is a time bound.
EngineRun watch_engine(const std::vector<std::string>& args, const EngineRunOptions& opts);

}  // namespace kovtan::testing
