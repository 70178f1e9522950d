#include "render/audio_mix.h"

#include <filesystem>

#include "common/errors.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"

namespace kovtan::timeline_render {

std::vector<const timeline::Track*> _mix_audio_track_list(const timeline::Timeline& timeline) {
  std::vector<const timeline::Track*> out;
  for (const auto& track : timeline.tracks) {
    if (track.kind == "audio" && !track.clips.empty() && pycompat::reads_as_false(track.hidden)) {
      out.push_back(&track);
    }
  }
  return out;
}

namespace {

// The sample rate as ffmpeg reads it: whole numbers in decimal, whatever JSON kind carried them.
std::string sample_rate_text(const Json& rate) {
  if (rate.is_string()) return rate.get<std::string>();
  if (auto n = pycompat::to_int(rate); n && rate.is_number() && static_cast<double>(*n) == rate.get<double>()) {
    return std::to_string(*n);
  }
  return json::dumps(rate);
}

}  // namespace

std::string _mix_audio_tracks(const timeline::Timeline& timeline, const std::string& temp_dir,
                              const std::string& base_video_path, const std::string& /*output_path*/,
                              const Json& audio_bitrate, const Json& audio_sample_rate) {
  if (!_mix_audio_track_list(timeline).empty()) {
    throw RenderError(
        "Audio tracks are not supported by this build — hide the audio tracks to render the picture alone.");
  }
  if (audio_bitrate.is_null() && audio_sample_rate.is_null()) return base_video_path;

  std::vector<std::string> cmd{"ffmpeg", "-y", "-i", base_video_path, "-c:v", "copy", "-c:a", "aac"};
  if (audio_bitrate.is_string() && !audio_bitrate.get<std::string>().empty()) {
    cmd.insert(cmd.end(), {"-b:a", audio_bitrate.get<std::string>()});
  }
  if (!audio_sample_rate.is_null() && !pycompat::reads_as_false(audio_sample_rate)) {
    cmd.insert(cmd.end(), {"-ar", sample_rate_text(audio_sample_rate)});
  }
  const std::string out = (std::filesystem::path(temp_dir) / "audio_retagged.mp4").string();
  cmd.push_back(out);
  ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) throw RenderError("Audio quality re-encode failed: " + result.error().value_or(""));
  return out;
}

}  // namespace kovtan::timeline_render
