// One render job run the way the desktop application runs it, for the demo and the benchmark: sample media
// served by the loopback stand-in of the editor's service behind signed URLs, a capsule sealed to the test
// device, `kovtan-engine render` with one request line on standard input, event lines read back as they come.
// Thread-safety: one LocalRender per job, used from one thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/service_standin.h"

namespace kovtan::tools_demo {

// Path of the engine program this build made.
std::string engine_program();

// A media file the timeline uses as asset `id`.
struct SampleAsset {
  std::string id;
  std::string path;
};

struct RenderOutcome {
  int exit_code = 1;
  std::vector<Json> events;  // parsed event lines, in order
  double wall_s = 0;         // from writing the request to the engine's exit
  Json complete_post;        // the body posted to "complete", null when none
  std::string stderr_text;
};

class LocalRender {
 public:
  LocalRender();

  // Serves every asset and returns the capsule payload for `timeline` (asset documents and signed URLs in).
  Json payload_for(const Json& timeline, const std::vector<SampleAsset>& assets);

  // Seals `payload`, runs the engine with `output_path` (absolute) and `cache_dir`, and calls `on_event` with
  // each event line as the engine writes it. Throws std::runtime_error when the engine cannot be started.
  RenderOutcome run(const Json& payload, const std::string& output_path, const std::string& cache_dir,
                    const std::function<void(const std::string& line)>& on_event = {});

  testing::ServiceStandin& service() { return service_; }

  // The engine program to run; this build's own unless the caller names another (a benchmark comparing
  // two builds).
  std::string program = engine_program();
  // Members added to the job request (a work root, for instance).
  Json request_extra = Json::object();

 private:
  testing::ServiceStandin service_;
};

}  // namespace kovtan::tools_demo
