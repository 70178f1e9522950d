#include "support/engine_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/fd.h"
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

namespace {

std::unique_ptr<process::Child> start_engine(const std::vector<std::string>& args, const EngineRunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : opts.unset_env) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;

  std::vector<std::string> argv = opts.wrapper;
  argv.push_back(kovtan::testing::engine_bin());
  argv.insert(argv.end(), args.begin(), args.end());
  process::LaunchOptions lo;
  lo.in = process::Stdio::Pipe;
  lo.env = env;
  return std::make_unique<process::Child>(argv, lo);
}

void write_request(int fd, const std::string& text) {
  if (write_all(fd, text) != 0) throw std::runtime_error("cannot write the engine's request");
}

}  // namespace

EngineRun watch_engine(const std::vector<std::string>& args, const EngineRunOptions& opts) {
  if (!opts.stdin_text) throw std::invalid_argument("watch_engine needs a request");
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  std::unique_ptr<process::Child> child = start_engine(args, opts);
  // The engine reads its one line before it writes anything, so the request can go first, whole.
  write_request(child->stdin_fd(), *opts.stdin_text);
  child->close_stdin();
  EngineRun run;
  std::string* sinks[] = {&run.out, &run.err};
  pollfd fds[] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  for (int open = 2; open > 0;) {
    const double left_s = opts.timeout_s - seconds();
    if (left_s <= 0 || ::poll(fds, 2, static_cast<int>(left_s * 1000) + 1) < 0) {
      if (errno == EINTR && left_s > 0) continue;
      child->kill();
      child->wait();
      throw std::runtime_error("the engine ran past the test's time limit:\n" + run.out + run.err);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
      if (i == 0) {
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[k] == '\n') run.line_times_s.push_back(seconds());
        }
      }
    }
  }
  run.exit_code = child->wait(std::max(1.0, opts.timeout_s - seconds()));
  return run;
}

EngineRun run_engine(const std::vector<std::string>& args, const EngineRunOptions& opts) {
  std::unique_ptr<process::Child> child_owner = start_engine(args, opts);
  process::Child& child = *child_owner;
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
