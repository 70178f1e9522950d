// The render job as the desktop application runs it, for end-to-end tests: the real kovtan-engine on a
// capsule sealed to the test device, the loopback stand-in of the service, a work root and an output path
// inside the test's own folder, and the small readers the checks need (events, folders left, children still
// running, a frame's colour). Thread-safety: one fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/service_standin.h"

namespace kovtan::testing {

// Clip `id` of asset `asset`: [in_s, out_s) of it at `start_s` on the timeline, with `extra`'s members.
Json clip(const std::string& id, const std::string& asset, double in_s, double out_s, double start_s,
          Json extra = Json::object());
// Clip "c<i>" of asset "a1", `length_s` long from its start, at `start_s` on the timeline.
Json clip_at(int i, double start_s, double length_s);
// A 320x240 timeline of one video track holding `clips`.
Json timeline_of(Json clips, int fps = 30);
Json one_clip_timeline(double length_s);
// The documents of asset "a1" (storage key "uploads/a1.mp4") with its declared size.
Json asset_docs(long long size_bytes);

std::vector<std::string> names_in(const std::filesystem::path& dir);
// The average colour of a video's first frame, as 0-255 RGB.
std::vector<int> first_frame_rgb(const std::string& path);
// Whether a process still runs (a zombie waiting for its new parent to reap it counts as ended).
bool process_running(pid_t pid);
// Polls until no process of `pids` runs or `limit_s` passes; the pids still running then (killed here).
std::vector<pid_t> survivors(const std::vector<pid_t>& pids, double limit_s);
// This process's start time as the kernel counts it (the twenty-second field of its stat line).
std::string own_start_time();

class RenderJobHarness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Json payload();
  // A payload whose one asset is the 2 s test picture, served by the stand-in.
  Json payload_with_media(Json timeline);
  // Adds video asset `id` (an MP4 at `path`, stored as "uploads/<id>.mp4") to the payload's documents, with
  // its signed URL served by the stand-in.
  void add_served_video(Json& payload, const std::string& id, const std::string& path);
  // The same for an asset of any `kind` and `content_type`, stored as "uploads/<file>".
  void add_served_asset(Json& payload, const std::string& id, const std::string& file, const std::string& path,
                        const std::string& kind, const std::string& content_type);
  // A payload for `timeline` whose video assets (asset id -> local file) the stand-in serves.
  Json payload_with_sources(Json timeline, const std::map<std::string, std::string>& sources);
  // The job request: output, work root and no hardware encoding unless `extra` says otherwise.
  Json request(const Json& payload, Json extra = Json::object());
  EngineRun run(const Json& request, double timeout_s = 180, const std::map<std::string, std::string>& env = {},
                const std::vector<std::string>& wrapper = {});
  // An environment whose ffmpeg and ffprobe note their pid in children_pids() and then run the real program.
  std::map<std::string, std::string> noted_children_env();
  std::vector<std::string> work_folders();

  // An environment whose ffmpeg only notes its pid in children_pids() and waits to be killed: the job is
  // mid-encode for as long as the test likes.
  std::map<std::string, std::string> stuck_encoder_env();
  std::filesystem::path children_pids() const { return dir_ / "children.pids"; }
  std::vector<pid_t> encoder_pids() const;
  // Starts the engine on `request` with `env` and returns once its first encoder runs.
  std::unique_ptr<process::Child> start_until_encoding(const Json& request, std::map<std::string, std::string> env);

  ServiceStandin standin_;
  std::filesystem::path dir_, work_root_, output_;
};

}  // namespace kovtan::testing
