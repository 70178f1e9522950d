#include "common/log.h"

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "common/utf8_text.h"

namespace kovtan::log {
namespace {

// Standard error, one whole line per write. Messages quote outside text (file names, children's error output,
// libraries' errors), and whoever reads the log reads it as UTF-8: the line is made valid before it goes out.
class Utf8StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string line = utf8_text::valid(std::string_view(formatted.data(), formatted.size()));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

struct Registry {
  std::mutex mu;
  // One sink for all loggers, so lines from different threads never interleave within a line.
  std::shared_ptr<Utf8StderrSink> sink = std::make_shared<Utf8StderrSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: a thread or a static destructor may still log while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.sink);
  logger->set_pattern("[%n] %l: %v");
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(name, logger);
  return logger;
}

}  // namespace kovtan::log
