#include "common/local_render.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "common/fd.h"
#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/test_paths.h"

extern char** environ;

namespace kovtan::tools_demo {
namespace {

namespace fs = std::filesystem;
const std::string kTicket = "/local-render/tkt_test/";

std::map<std::string, std::string> own_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

void write_request(int fd, const std::string& text) {
  if (write_all(fd, text) != 0) throw std::runtime_error("could not write the request to the engine");
}

// Reads standard output and standard error until both end, handing every complete stdout line on at once.
void drain(process::Child& child, std::string& err, const std::function<void(const std::string&)>& on_line) {
  std::string pending;
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed while reading the engine's output");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      if (i == 1) {
        err.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        on_line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  if (!pending.empty()) on_line(pending);
}

}  // namespace

std::string engine_program() { return kovtan::testing::engine_bin(); }

LocalRender::LocalRender() { service_.script(kTicket + "heartbeat", {testing::Reply(200)}); }

Json LocalRender::payload_for(const Json& timeline, const std::vector<SampleAsset>& assets) {
  Json payload = testing::base_payload("render", service_.base_url());
  payload["timeline"] = timeline;
  Json docs = Json::object();
  Json urls = Json::object();
  for (const auto& asset : assets) {
    const std::string key = "uploads/" + asset.id + ".mp4";
    docs[asset.id] = {{"_id", asset.id},
                      {"kind", "video"},
                      {"content_type", "video/mp4"},
                      {"storage_key", key},
                      {"stored_path", asset.id + ".mp4"},
                      {"size_bytes", static_cast<long long>(fs::file_size(asset.path))}};
    urls[key] = service_.serve_file(asset.id + ".mp4", asset.path);
  }
  payload["docs"] = {{"assets", docs}};
  payload["urls"] = urls;
  return payload;
}

RenderOutcome LocalRender::run(const Json& payload, const std::string& output_path, const std::string& cache_dir,
                               const std::function<void(const std::string& line)>& on_event) {
  Json extra = request_extra;
  extra["output_path"] = output_path;
  extra["cache_dir"] = cache_dir;
  const Json request = testing::job_request(payload, extra);
  process::LaunchOptions opts;
  opts.in = process::Stdio::Pipe;
  opts.env = own_environment();
  (*opts.env)["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = testing::dev_verify_key_b64();

  RenderOutcome outcome;
  const auto started = std::chrono::steady_clock::now();
  process::Child engine({program, "render"}, opts);
  write_request(engine.stdin_fd(), json::dumps(request) + "\n");
  engine.close_stdin();
  drain(engine, outcome.stderr_text, [&](const std::string& line) {
    if (on_event) on_event(line);
    try {
      outcome.events.push_back(json::parse_strict(line));
    } catch (const std::exception&) {
      outcome.events.push_back(Json(line));  // kept as text: the caller shows it as it came
    }
  });
  outcome.exit_code = engine.wait();
  outcome.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto completes = service_.requests_to(kTicket + "complete");
  if (!completes.empty()) outcome.complete_post = completes.back().json();
  return outcome;
}

}  // namespace kovtan::tools_demo
