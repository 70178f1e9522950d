// A job's document database for the timeline edit analyses: the capsule runtime installed with the given
// asset documents (and, for analyses that need the media, files served by the loopback stand-in), cleaned up
// after each test, with a temp folder of its own so a test can see what was left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "capsule/capsule_runtime.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "support/service_standin.h"
#include "timeline/records.h"

namespace kovtan::timeline_edit {

class EditFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "edit_analyses_test");
    tmp_ = work_ + "/tmp";
    std::filesystem::create_directories(tmp_);
    fsutil::set_temp_dir(tmp_);
  }
  void TearDown() override {
    services::reset();
    fsutil::set_temp_dir("");
    fsutil::remove_tree(work_);
  }
  // Installs a job whose "assets" collection holds `assets` (id → document); each id of `files` gets a
  // storage key whose media the stand-in serves from that path.
  void install(Json assets, const std::map<std::string, std::string>& files = {}) {
    Json urls = Json::object();
    for (const auto& [id, path] : files) {
      const std::string name = id + std::filesystem::path(path).extension().string();
      assets[id]["storage_key"] = "u/" + name;
      assets[id]["stored_path"] = name;
      urls["u/" + name] = standin_.serve_file(name, path);
    }
    capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
                                  {"docs", {{"assets", assets}}},
                                  {"urls", urls}},
                             work_, work_ + "/media");
  }
  testing::ServiceStandin standin_;
  std::string work_, tmp_;
};

// An asset clip of `asset`: source in..out placed at `start` at `speed`.
inline timeline::Clip asset_clip(const std::string& id, const std::string& asset, double in, double out,
                                 double start, double speed = 1.0) {
  return timeline::Clip{.id = id, .source_asset_id = asset, .in_point_s = in, .out_point_s = out,
                        .timeline_start_s = start, .speed = speed};
}

}  // namespace kovtan::timeline_edit
