#include "media_tools/hw_encode.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/process.h"
#include "common/pycompat.h"

namespace kovtan::hw_encode {
namespace {

std::vector<std::string> nvenc_options(const std::string& q) {
  return {"-preset", "p4", "-rc", "vbr", "-cq", q, "-b:v", "0"};
}
std::vector<std::string> amf_options(const std::string& q) {
  return {"-quality", "balanced", "-rc", "cqp", "-qp_i", q, "-qp_p", q, "-qp_b", q};
}
std::vector<std::string> qsv_options(const std::string& q) {
  return {"-preset", "veryfast", "-global_quality", q};
}

// The choice is replaced whole under a lock, so a reader on any thread sees the old or the new name.
std::mutex g_encoder_mu;
std::optional<std::string> g_encoder;

void set_encoder(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(g_encoder_mu);
  g_encoder = std::move(name);
}

// Bounded counting semaphore that nobody waits on: taking fails when none is free, giving back fails when
// all are already free.
std::atomic<int> g_free_slots{GPU_SESSIONS};

bool try_take_slot() {
  int free = g_free_slots.load();
  while (free > 0) {
    if (g_free_slots.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

void give_slot_back() {
  int free = g_free_slots.load();
  for (;;) {
    if (free >= GPU_SESSIONS) throw std::logic_error("a hardware encoder slot was given back that was never taken");
    if (g_free_slots.compare_exchange_weak(free, free + 1)) return;
  }
}

thread_local bool t_used_gpu = false;

// The detection under way, if any: ready once its choice has been stored. Replaced only by start_detect.
std::mutex g_detection_mu;
std::shared_future<void> g_detection;

std::shared_future<void> pending_detection() {
  std::lock_guard<std::mutex> lock(g_detection_mu);
  return g_detection;
}

// Returns once no detection is under way (at once when none was started).
void wait_for_detection() {
  const std::shared_future<void> pending = pending_detection();
  if (pending.valid()) pending.wait();
}

std::atomic<double> g_probe_timeout_s{PROBE_TIMEOUT_S};

bool contains(const std::vector<std::string>& cmd, std::string_view element) {
  return std::find(cmd.begin(), cmd.end(), element) != cmd.end();
}

template <size_t N>
bool is_one_of(const std::string& element, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return element == n; });
}

bool program_is_ffmpeg(const std::string& program) {
  size_t slash = program.rfind('/');
  std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  return pycompat::lower(base).rfind("ffmpeg", 0) == 0;
}

bool qualifies(const std::vector<std::string>& cmd) {
  if (cmd.empty()) return false;
  auto x264 = std::find(cmd.begin(), cmd.end(), "libx264");
  if (x264 == cmd.end() || !program_is_ffmpeg(cmd.front())) return false;
  for (const char* flag : X264_OPAQUE_FLAGS) {
    if (contains(cmd, flag)) return false;
  }
  if (x264 == cmd.begin()) return false;
  const std::string& codec_flag = *(x264 - 1);
  return codec_flag == "-c:v" || codec_flag == "-vcodec" || codec_flag == "-codec:v";
}

}  // namespace

const std::array<HwEncoder, 3> ENCODERS = {{
    {"h264_nvenc", nvenc_options},
    {"h264_amf", amf_options},
    {"h264_qsv", qsv_options},
}};

std::optional<std::vector<std::string>> encoder_options(const std::string& encoder, const std::string& q) {
  for (const HwEncoder& e : ENCODERS) {
    if (encoder == e.name) return e.options(q);
  }
  return std::nullopt;
}

bool _works(const std::string& encoder) {
  auto options = encoder_options(encoder, X264_DEFAULT_CRF);
  if (!options) return false;
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "color=black:s=640x360:r=30:d=0.2", "-pix_fmt", "yuv420p", "-c:v", encoder};
  args.insert(args.end(), options->begin(), options->end());
  args.insert(args.end(), {"-f", "null", "-"});
  try {
    return process::run(args, g_probe_timeout_s.load()).returncode == 0;
  } catch (...) {
    return false;  // not startable, too slow (killed at the limit), or any other trouble: not usable
  }
}

namespace {

// Probes every encoder at once, one thread each, and returns the first that works in table order.
std::optional<std::string> probe_encoders() {
  // Each probe thread writes only its own entry; the table is read after every thread has been joined.
  std::array<std::optional<bool>, std::tuple_size_v<decltype(ENCODERS)>> verdicts;
  std::vector<std::thread> probes;
  for (size_t i = 0; i < ENCODERS.size(); ++i) {
    try {
      probes.emplace_back([&verdicts, i] { verdicts[i] = _works(ENCODERS[i].name); });
    } catch (const std::system_error&) {
      // No thread, no verdict: that encoder counts as not working.
    }
  }
  for (std::thread& t : probes) t.join();

  for (size_t i = 0; i < ENCODERS.size(); ++i) {
    if (verdicts[i].value_or(false)) return ENCODERS[i].name;
  }
  return std::nullopt;
}

}  // namespace

void start_detect() {
  wait_for_detection();
  set_encoder(std::nullopt);
  const char* switch_value = std::getenv("KOVTAN_ENGINE_HW_ENCODE");
  if (switch_value && std::string_view(switch_value) == "0") return;

  auto task = std::make_shared<std::packaged_task<void()>>([] { set_encoder(probe_encoders()); });
  {
    // Published before the probes start, so that no encode offered from now on misses the wait.
    std::lock_guard<std::mutex> lock(g_detection_mu);
    g_detection = task->get_future().share();
  }
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    (*task)();  // no thread to spare: detect here and now
  }
}

std::optional<std::string> await_detect() {
  wait_for_detection();
  return current_encoder();
}

std::optional<std::string> detect() {
  start_detect();
  return await_detect();
}

void disable() { choose(std::nullopt); }

void choose(std::optional<std::string> encoder) {
  // A detection still under way would choose after this; it is let finish first.
  wait_for_detection();
  set_encoder(std::move(encoder));
}

std::optional<std::string> current_encoder() {
  std::lock_guard<std::mutex> lock(g_encoder_mu);
  return g_encoder;
}

std::optional<std::vector<std::string>> rewrite(const std::vector<std::string>& cmd, const std::string& encoder) {
  if (!qualifies(cmd)) return std::nullopt;
  std::string quality = X264_DEFAULT_CRF;
  std::vector<std::string> out;
  out.reserve(cmd.size() + 10);
  for (size_t i = 0; i < cmd.size();) {
    if (is_one_of(cmd[i], X264_ONLY_FLAGS) && i + 1 < cmd.size()) {
      if (cmd[i] == "-crf") quality = cmd[i + 1];
      i += 2;
    } else {
      out.push_back(cmd[i]);
      i += 1;
    }
  }
  auto options = encoder_options(encoder, quality);
  if (!options) throw std::invalid_argument("'" + encoder + "' is not a hardware encoder this engine knows");
  auto x264 = std::find(out.begin(), out.end(), "libx264");
  if (x264 == out.end()) return std::nullopt;  // only when the codec flag was swallowed as an option's value
  *x264 = encoder;
  out.insert(x264 + 1, options->begin(), options->end());
  return out;
}

std::optional<std::vector<std::string>> claim(const std::vector<std::string>& cmd) {
  // Only an encode that could move waits for a detection under way; every other child starts at once.
  if (!qualifies(cmd)) return std::nullopt;
  wait_for_detection();
  std::optional<std::string> encoder = current_encoder();
  if (!encoder) return std::nullopt;
  auto rewritten = rewrite(cmd, *encoder);
  if (!rewritten || !try_take_slot()) return std::nullopt;
  t_used_gpu = true;
  return rewritten;
}

void release(int returncode) {
  give_slot_back();
  if (returncode != 0) disable();
}

void release(std::optional<int> returncode) { release(returncode.value_or(0)); }

tools::FfmpegRunner with_cpu_retry(tools::FfmpegRunner runner, std::function<bool()> should_retry) {
  if (!runner) throw std::invalid_argument("with_cpu_retry needs a runner to wrap");
  return [runner = std::move(runner), should_retry = std::move(should_retry)](const std::vector<std::string>& cmd) {
    t_used_gpu = false;
    ToolResult result = runner(cmd);
    if (!result.success() && t_used_gpu && (!should_retry || should_retry())) {
      disable();
      return runner(cmd);
    }
    return result;
  };
}

bool used_gpu() { return t_used_gpu; }

int free_slots() { return g_free_slots.load(); }

double set_probe_timeout_s(double seconds) { return g_probe_timeout_s.exchange(seconds); }

}  // namespace kovtan::hw_encode
