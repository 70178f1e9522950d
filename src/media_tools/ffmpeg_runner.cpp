#include "media_tools/ffmpeg_runner.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "common/errors.h"
#include "common/process.h"
#include "media_tools/child_text.h"
#include "media_tools/media_paths.h"
#include "media_tools/video_info.h"

namespace kovtan::tools {
namespace {

std::mutex g_runner_mu;

FfmpegRunner& runner_slot() {
  static FfmpegRunner slot = run_ffmpeg_plain;
  return slot;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> first_input(const std::vector<std::string>& cmd) {
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (cmd[i] == "-i") return cmd[i + 1];
  }
  return std::nullopt;
}

// Runs the child and shapes its end into the runner's record: why it failed in a line, never ffmpeg's whole
// report. A full disk fails the run even when ffmpeg exits 0 with a file it could not finish.
ToolResult run_child(const std::vector<std::string>& args) {
  process::RunResult r = process::run(args);
  const std::string err = decode_child_text(r.err);
  if (r.returncode != 0 || mentions_full_disk(err)) {
    return ToolResult::failure(child_failure_text(r.returncode, err, args.empty() ? "" : args.back()));
  }
  return ToolResult::ok();
}

ToolResult run_in_place(const std::vector<std::string>& cmd, const std::string& output) {
  invalidate_video_info_cache(output);
  const std::string temp = fresh_temp_beside(output);
  std::vector<std::string> args = cmd;
  args.back() = temp;
  ToolResult result = ToolResult::ok();
  try {
    result = run_child(args);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
  if (!result.success()) {
    std::filesystem::remove(temp);
    return result;
  }
  std::filesystem::rename(temp, output);
  // A probe that finished while the edit ran would otherwise describe the old file.
  invalidate_video_info_cache(output);
  return result;
}

}  // namespace

std::optional<std::string> in_place_output(const std::vector<std::string>& cmd) {
  if (cmd.empty()) return std::nullopt;
  const std::string& output = cmd.back();
  auto input = first_input(cmd);
  if (!input) return std::nullopt;
  if (output == "-" || output == "/dev/null" || output.rfind("pipe:", 0) == 0) return std::nullopt;
  if (absolute_path(*input) != absolute_path(output)) return std::nullopt;
  return output;
}

std::string fresh_temp_beside(const std::string& output) {
  auto [base, ext] = split_extension(output);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rng() & 0xffffffffu));
    std::string candidate = base + "_fftmp_" + suffix + ext;
    if (!path_exists(candidate)) return candidate;
  }
}

ToolResult run_ffmpeg_plain(const std::vector<std::string>& cmd) {
  if (cmd.empty()) throw std::invalid_argument("run_ffmpeg needs an argument list with the program first");
  if (auto output = in_place_output(cmd)) return run_in_place(cmd, *output);
  return run_child(cmd);
}

ToolResult run_ffmpeg(const std::vector<std::string>& cmd) { return get_ffmpeg_runner()(cmd); }

FfmpegRunner get_ffmpeg_runner() {
  std::lock_guard<std::mutex> lock(g_runner_mu);
  return runner_slot();
}

void set_ffmpeg_runner(FfmpegRunner runner) {
  std::lock_guard<std::mutex> lock(g_runner_mu);
  runner_slot() = runner ? std::move(runner) : FfmpegRunner(run_ffmpeg_plain);
}

}  // namespace kovtan::tools
