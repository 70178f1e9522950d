#include "support/fake_media.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "common/json.h"

namespace kovtan::testing {
namespace {

// The path itself, and the start of the file it names when there is one: either may carry the marker.
std::string marked_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return path + "\n" + head;
}

std::string probe_answer(const std::string& path, double duration_s) {
  Json streams = Json::array({{{"codec_type", "video"}, {"codec_name", "h264"}, {"width", 320}, {"height", 180}}});
  if (marked_text(path).find("silent") == std::string::npos) {
    streams.push_back({{"codec_type", "audio"}, {"codec_name", "aac"}});
  }
  return json::dumps({{"streams", streams}, {"format", {{"duration", std::to_string(duration_s)}, {"size", "1000"}}}});
}

}  // namespace

FakeProbes::FakeProbes(double duration_s)
    : duration_s_(duration_s),
      scoped_([this](std::vector<std::string> args, process::LaunchOptions opts) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!args.empty() && args.front() == "ffprobe") {
          const std::string path = args.back();
          probed_.push_back(path);
          if (marked_text(path).find("broken") != std::string::npos) {
            return process::plain_launcher()({"sh", "-c", "echo 'Invalid data found' >&2; exit 1"}, opts);
          }
          return process::plain_launcher()({"printf", "%s", probe_answer(path, duration_s_)}, opts);
        }
        refused_.push_back(args);
        return process::plain_launcher()({"sh", "-c", "exit 1"}, opts);
      }) {}

std::vector<std::string> FakeProbes::probed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return probed_;
}

std::vector<std::vector<std::string>> FakeProbes::refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

RecordingFfmpeg::RecordingFfmpeg(std::function<bool(const Cmd&)> fail)
    : previous_(tools::get_ffmpeg_runner()), fail_(std::move(fail)) {
  tools::set_ffmpeg_runner([this](const Cmd& cmd) {
    runs.push_back(cmd);
    return fail_ && fail_(cmd) ? ToolResult::failure("ffmpeg said no") : ToolResult::ok();
  });
}

const services::Collection& NoDocuments::collection(const std::string& name) const {
  throw std::logic_error("nothing may be looked up here, yet the collection " + name + " was asked for");
}

RecordingFfmpeg::~RecordingFfmpeg() { tools::set_ffmpeg_runner(previous_); }

}  // namespace kovtan::testing
