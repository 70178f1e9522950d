// Named loggers (`timeline_render`, `compositing`, ...) for warnings and errors. Everything goes to standard
// error as "[name] warning: message", in valid UTF-8 (bytes of quoted outside text that are not show as
// U+FFFD); standard output is left to event lines and command answers.
// Thread-safety: get() may be called from any thread; the loggers share one locked stderr sink.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace kovtan::log {

// The logger called `name`, created on first use at level warn.
std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace kovtan::log
