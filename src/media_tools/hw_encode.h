// Hardware H.264 encoders: a libx264 encode started during a job is moved onto a working GPU encoder while
// one of GPU_SESSIONS slots is free, and back onto the CPU for good once a hardware encode fails.
// Thread-safety: every operation may be called from any thread; slots are taken without ever waiting (an
// encode waits only for a detection that is still under way).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/tool_result.h"
#include "media_tools/ffmpeg_runner.h"

namespace kovtan::hw_encode {

inline constexpr int GPU_SESSIONS = 2;

// Quality text when a command gives no "-crf"; also the quality of every probe. Inserted as text.
inline constexpr const char* X264_DEFAULT_CRF = "23";
// libx264 options a rewrite removes together with the element after each.
inline constexpr std::array<const char*, 3> X264_ONLY_FLAGS = {"-preset", "-crf", "-tune"};
// Options whose presence anywhere in a command forbids a rewrite: their meaning cannot be carried over.
inline constexpr std::array<const char*, 2> X264_OPAQUE_FLAGS = {"-x264-params", "-x264opts"};

// One hardware encoder: its ffmpeg name and its options for a quality text q.
struct HwEncoder {
  const char* name;
  std::vector<std::string> (*options)(const std::string& q);
};
// Probe order and order of preference.
extern const std::array<HwEncoder, 3> ENCODERS;

// How long one probe encode may run before it is killed and counted as not working.
inline constexpr double PROBE_TIMEOUT_S = 20.0;

// Forgets any earlier choice, probes every encoder of the table at once and keeps the first that works,
// in table order. KOVTAN_ENGINE_HW_ENCODE=0 turns it off.
std::optional<std::string> detect();
// detect() in two halves, so that other work (downloads, probes) goes on while the encoders are probed:
// start_detect forgets the choice and starts the probes on a background thread; a libx264 encode offered to
// claim meanwhile waits until the choice is made, every other command starts at once. await_detect waits for
// the choice and returns it. A started detection must be awaited (or disable called) before the process ends.
void start_detect();
std::optional<std::string> await_detect();
// Forgets the choice (after a detection under way has finished): every later claim declines.
void disable();
// Makes `encoder` the choice (after a detection under way has finished), as a job's end puts back the
// choice it found; nullopt is disable().
void choose(std::optional<std::string> encoder);
// The hardware form of an ffmpeg libx264 encode, or nothing when the command does not qualify.
std::optional<std::vector<std::string>> rewrite(const std::vector<std::string>& cmd, const std::string& encoder);
// Takes a slot and returns the command to launch instead, or nothing (launch `cmd` as it is).
std::optional<std::vector<std::string>> claim(const std::vector<std::string>& cmd);
// Gives one slot back; a non-zero code switches hardware encoding off.
void release(int returncode);
// The same for a child whose status is unknown (nullopt): the slot comes back and the choice stays.
// Giving back a slot that was never taken throws std::logic_error.
void release(std::optional<int> returncode);

// A runner that runs `cmd` through `runner` and, when that failed while this thread held a hardware slot
// and `should_retry()` allows it, switches hardware encoding off and runs the same command once more on
// the CPU. `runner` must be the runner being wrapped, never run_ffmpeg (which would lead back here). An
// empty `should_retry` always allows. Errors thrown by `runner` pass through without a rerun.
tools::FfmpegRunner with_cpu_retry(tools::FfmpegRunner runner, std::function<bool()> should_retry = {});

// One probe encode of 0.2 s of black video with `encoder`; true exactly when ffmpeg exits with status 0
// within the probe time limit. An unknown encoder name is false.
bool _works(const std::string& encoder);

// The options of `encoder` for quality `q`; nullopt for a name not in ENCODERS.
std::optional<std::vector<std::string>> encoder_options(const std::string& encoder, const std::string& q);

// The chosen encoder, if any.
std::optional<std::string> current_encoder();
// Whether this thread was handed a hardware slot since with_cpu_retry's runner last cleared the mark.
bool used_gpu();
// Slots free right now (GPU_SESSIONS when no hardware encode runs).
int free_slots();
// Replaces the probe time limit (tests use a short one); returns the previous limit.
double set_probe_timeout_s(double seconds);

}  // namespace kovtan::hw_encode
