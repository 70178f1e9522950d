#include "common/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

namespace kovtan::log {
namespace {

struct Registry {
  std::mutex mu;
  // One sink for all loggers, so lines from different threads never interleave within a line.
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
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
