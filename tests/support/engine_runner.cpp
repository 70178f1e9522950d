#include "support/engine_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "common/process.h"
#include "support/test_paths.h"

extern char** environ;

namespace kovtan::testing {

std::vector<Json> EngineRun::events() const {
  // The reader splits on line feeds: a last line without one, or one ending in "\r\n", is a broken line
  // even though the JSON in it would parse.
  if (!this->out.empty() && this->out.back() != '\n') {
    throw std::runtime_error("standard output does not end with a line feed: " + this->out);
  }
  std::vector<Json> out;
  std::istringstream lines(this->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.find('\r') != std::string::npos) {
      throw std::runtime_error("not one JSON object per line: " + this->out);
    }
    out.push_back(json::parse_strict(line));
  }
  return out;
}

EngineRun run_engine(const std::vector<std::string>& args, const EngineRunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : opts.unset_env) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;

  std::vector<std::string> argv{kovtan::testing::engine_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::LaunchOptions lo;
  lo.in = process::Stdio::Pipe;
  lo.env = env;
  process::Child child(argv, lo);
  EngineRun run;
  if (opts.stdin_text) {
    auto output = child.communicate(*opts.stdin_text, opts.timeout_s);
    run.out = std::move(output.out);
    run.err = std::move(output.err);
  } else {
    // Keep standard input open and silent: a program that reads it would hang until the time limit.
    // Close-on-exec, so no other child started meanwhile holds the engine's standard input open as well.
    int keep_open = ::fcntl(child.stdin_fd(), F_DUPFD_CLOEXEC, 0);
    child.close_stdin();
    try {
      auto output = child.communicate({}, opts.timeout_s);
      run.out = std::move(output.out);
      run.err = std::move(output.err);
    } catch (...) {
      ::close(keep_open);
      throw;
    }
    ::close(keep_open);
  }
  run.exit_code = *child.returncode();
  return run;
}

}  // namespace kovtan::testing
