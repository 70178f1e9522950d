// Runs one ffmpeg argument list to completion and reports success or ffmpeg's whole standard error as a
// ToolResult. `run_ffmpeg` forwards to a process-wide, replaceable runner (a render job installs the CPU-
// retry wrapper there before its pipeline starts); every child starts through the process-wide launcher.
// Thread-safety: run_ffmpeg may be called from any thread; set_ffmpeg_runner is meant for set-up, before
// other threads run ffmpeg. A run starts its child on the calling thread and returns once it has ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/tool_result.h"

namespace kovtan::tools {

using FfmpegRunner = std::function<ToolResult(const std::vector<std::string>& cmd)>;

// Runs `cmd` through the current runner. A program that cannot be started throws process::LaunchError;
// an empty `cmd` throws std::invalid_argument.
ToolResult run_ffmpeg(const std::vector<std::string>& cmd);

FfmpegRunner get_ffmpeg_runner();
// Makes `runner` current for the rest of the process; an empty function puts the plain runner back.
void set_ffmpeg_runner(FfmpegRunner runner);

// The plain runner: record with exactly `success` and `error`. When the output (the last element) is the
// same file as the first input, the child writes a fresh temporary file beside it, which replaces the
// output only on success and is removed on failure; the output's probe-cache entry is dropped. A failed
// final rename or clean-up throws std::filesystem::filesystem_error.
ToolResult run_ffmpeg_plain(const std::vector<std::string>& cmd);

// The output path when `cmd` edits its first input in place (its output is neither "-", "/dev/null" nor
// a "pipe:" and has the same absolute path as the input after the first "-i"); nullopt otherwise.
std::optional<std::string> in_place_output(const std::vector<std::string>& cmd);

// A name beside `output` that no file bears right now: the base, "_fftmp_", eight random hex digits, the
// extension (kept so ffmpeg picks the same muxer).
std::string fresh_temp_beside(const std::string& output);

}  // namespace kovtan::tools
