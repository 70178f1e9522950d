#include "render/track_join.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/errors.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/video_info.h"
#include "render/frame_slots.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {

const std::map<std::string, std::string> _XFADE_KIND_MAP = {
    {"crossfade", "fade"},
    {"fade_to_black", "fadeblack"},
    {"dip_to_white", "fadewhite"},
    {"cut", "fade"},
    {"wipe", "wipeleft"},
    {"wipe_left", "wipeleft"},
    {"wipe_right", "wiperight"},
    {"wipe_up", "wipeup"},
    {"wipe_down", "wipedown"},
    {"slide_left", "slideleft"},
    {"slide_right", "slideright"},
    {"slide_up", "slideup"},
    {"slide_down", "slidedown"},
    {"swipe_left", "slideleft"},
    {"swipe_right", "slideright"},
    {"swipe_up", "slideup"},
    {"swipe_down", "slidedown"},
    {"smooth_left", "smoothleft"},
    {"smooth_right", "smoothright"},
    {"smooth_up", "smoothup"},
    {"smooth_down", "smoothdown"},
    {"dissolve", "dissolve"},
    {"pixelize", "pixelize"},
    {"radial", "radial"},
    {"circle_crop", "circlecrop"},
    {"circle_open", "circleopen"},
    {"circle_close", "circleclose"},
    {"rect_crop", "rectcrop"},
    {"hblur", "hblur"},
    {"zoom_in", "zoomin"},
    {"open_horizontal", "horzopen"},
    {"close_horizontal", "horzclose"},
    {"open_vertical", "vertopen"},
    {"close_vertical", "vertclose"},
    {"diag_top_left", "diagtl"},
    {"diag_top_right", "diagtr"},
    {"diag_bottom_left", "diagbl"},
    {"diag_bottom_right", "diagbr"},
};

std::string _xfade_name(const Json& kind) {
  if (kind.is_string()) {
    auto it = _XFADE_KIND_MAP.find(kind.get<std::string>());
    if (it != _XFADE_KIND_MAP.end()) return it->second;
  }
  return "fade";
}

namespace {

// Seconds in the graph are written with exactly six decimals.
std::string seconds_text(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

// The time of frame `frames` with six decimals, cut down to the whole microsecond rather than rounded. ffmpeg
// reads the text as whole microseconds, and the frames it compares it with carry their time cut down the
// same way (1/24 s is frame time 41666 µs): a rounded offset (0.041667) lies after that frame, and a
// transition placed there starts one frame late and moves everything after it.
std::string frame_time_text(long long frames, double fps) {
  const auto us = static_cast<long long>(std::floor(static_cast<double>(frames) * 1e6 / fps));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", us / 1000000, us % 1000000);
  return buf;
}

// The rate as ffmpeg reads it: a whole number stays whole ("30"); a real keeps its own text ("29.97").
std::string fps_text(const Json& fps) {
  if (fps.is_number_integer() || fps.is_number_unsigned()) return fps.dump();
  return pycompat::py_float_str(fps.get<double>());
}

double checked_fps(const Json& fps) {
  if (!fps.is_number() || !std::isfinite(fps.get<double>()) || !(fps.get<double>() > 0.0)) {
    throw std::invalid_argument("The track join needs a frame rate above 0, got " + timeline::quoted(fps));
  }
  return fps.get<double>();
}

// The transition that plays between `earlier` and `later`, if any, with the clip that holds it: the earlier
// clip's way out decides, a "cut" counts as none.
std::pair<const timeline::Transition*, const timeline::Clip*> chosen_transition(const timeline::Clip& earlier,
                                                                                const timeline::Clip& later) {
  const timeline::Clip& owner = earlier.transition_out ? earlier : later;
  const timeline::TransitionField& field = earlier.transition_out ? earlier.transition_out : later.transition_in;
  if (!field || field->kind == "cut") return {nullptr, nullptr};
  return {&*field, &owner};
}

// One segment conformed to its slot: `clip_frames` frames, then the gap's black frames. The rate change
// counts its frames from the segment's time 0, the clip's in point, where its sound starts too: each output
// frame shows the source frame on screen at the middle of that frame's time, so no picture is more than half
// an output frame away from its sound. The first output frame shows the in-point frame (the segment's first,
// repeated back to time 0 when it comes a little after the in point): the select drops any other frame that
// would take its place, as a source of more than twice the render rate has. A segment shorter than its slot
// (a clip that runs past its source's end) holds its last frame for the rest of the slot, so the clips after
// it keep their frames and the picture stays as long as the sound. eof_action=pass lets the rate change round
// the segment's end up: a segment shorter than one output frame (a one-frame clip at a lower render rate)
// would otherwise come out of it with no frame at all. Frames it adds at the end are cut by the trim like
// any others. The one frame held before the rate change gives the segment's last frame its own time: the
// rate change ends where its input ends, which ffmpeg puts at the last frame's start, so a last frame whose
// output frame starts after that would be lost.
std::string video_statement(std::size_t i, const std::string& fps_text, double fps, const FrameSlot& slot) {
  const std::string frames = std::to_string(slot.clip_frames);
  std::string s = "[" + std::to_string(i) + ":v]tpad=stop_mode=clone:stop=1,select='eq(n,0)+gte(t," +
                  seconds_text(0.5 / fps) + ")',fps=" +
                  fps_text + ":start_time=0:eof_action=pass,format=yuv420p,setsar=1,setpts=PTS-STARTPTS,"
                  "tpad=stop_mode=clone:stop=" + frames + ",trim=end_frame=" + frames;
  if (slot.gap_frames > 0) s += ",tpad=stop_mode=add:stop=" + std::to_string(slot.gap_frames) + ":color=black";
  return s + ",setpts=PTS-STARTPTS,settb=AVTB[v" + std::to_string(i) + "]";
}

// The segment's sound, or silence, padded and cut to exactly the slot's length.
std::string audio_statement(std::size_t i, bool has_audio, double slot_s) {
  std::string source = has_audio ? "[" + std::to_string(i) + ":a]" + kExportAudioFormat + ",asetpts=PTS-STARTPTS"
                                 : std::string("anullsrc=r=48000:cl=stereo");
  return source + ",apad,atrim=0:" + seconds_text(slot_s) + ",asetpts=PTS-STARTPTS[a" + std::to_string(i) + "]";
}

struct Graph {
  std::vector<std::string> statements;
  std::string cur_v;
  std::string cur_a;
};

// Joins the conformed streams left to right; both running streams grow by each later slot's length. A
// transition is counted in whole frames (its length at the render rate, rounded, and at most the later
// slot), so that it starts exactly on the later clip's first frame and the later clip keeps its slot.
void append_joins(Graph& g, const std::vector<timeline::Clip>& clips, const std::vector<long long>& slot_frames,
                  double fps, const std::string& rate_text, bool any_audio) {
  g.cur_v = "v0";
  g.cur_a = "a0";
  long long cur_frames = slot_frames[0];
  // concat takes a video part's length from the spacing of its frames, so a one-frame part counts as no time
  // and the next part lands on its timestamp, where the encoder drops it. Frames still leave concat in
  // order, and the join is frame-exact, so the running video is numbered afresh wherever its timestamps
  // matter: before a transition holds it (below), and once after a last run of hard cuts. Once, not after
  // every cut: each frame passes every later join, and a filter per join would double that work.
  std::optional<std::size_t> last_cut;
  for (std::size_t i = 1; i < clips.size(); ++i) {
    const std::string n = std::to_string(i);
    const auto [t, owner] = chosen_transition(clips[i - 1], clips[i]);
    long long frames = 0;
    if (t != nullptr) {
      // Only the later slot bounds the transition: it never eats into the earlier clip. Less than half a
      // frame is no transition at all.
      const double length_s = timeline::real_of(t->duration_s, owner->id, "duration_s");
      frames = std::min(_frame_of(length_s, fps, 0.0), slot_frames[i]);
    }
    if (frames > 0) {
      const std::string len = seconds_text(static_cast<double>(frames) / fps);
      // The running stream is renumbered onto the frame grid before it is held: ffmpeg 5.1's xfade ends its
      // output with a stale end time and tpad after settb skips a slot, so a held tail built straight on
      // them starts in the past (a second transition then swallows the rest of the track). The hold is
      // counted in frames: exactly the frames the blend lasts.
      last_cut.reset();
      g.statements.push_back("[" + g.cur_v + "]setpts=N/" + rate_text + "/TB,tpad=stop_mode=clone:stop=" +
                             std::to_string(frames) + "[vp" + n + "]");
      g.statements.push_back("[vp" + n + "][v" + n + "]xfade=transition=" + _xfade_name(t->kind) +
                             ":duration=" + len + ":offset=" + frame_time_text(cur_frames, fps) + "[vj" + n + "]");
      if (any_audio) {
        g.statements.push_back("[" + g.cur_a + "]apad=pad_dur=" + len + "[ap" + n + "]");
        g.statements.push_back("[ap" + n + "][a" + n + "]acrossfade=d=" + len + "[aj" + n + "]");
      }
    } else {
      last_cut = g.statements.size();
      g.statements.push_back("[" + g.cur_v + "][v" + n + "]concat=n=2:v=1:a=0[vj" + n + "]");
      if (any_audio) g.statements.push_back("[" + g.cur_a + "][a" + n + "]concat=n=2:v=0:a=1[aj" + n + "]");
    }
    g.cur_v = "vj" + n;
    g.cur_a = "aj" + n;
    cur_frames += slot_frames[i];
  }
  if (last_cut) {
    std::string& cut = g.statements[*last_cut];
    cut.insert(cut.rfind('['), ",setpts=N/" + rate_text + "/TB");
  }
}

void append_lead(Graph& g, long long lead, double fps, bool any_audio) {
  if (lead <= 0) return;
  g.statements.push_back("[" + g.cur_v + "]tpad=start=" + std::to_string(lead) + ":start_mode=add:color=black[vlead]");
  g.cur_v = "vlead";
  if (any_audio) {
    const long long delay_ms = pycompat::py_round_int(static_cast<double>(lead) / fps * 1000.0);
    g.statements.push_back("[" + g.cur_a + "]adelay=" + std::to_string(delay_ms) + ":all=1[alead]");
    g.cur_a = "alead";
  }
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Whether segment i has sound; a segment that cannot be probed ends the join, naming its clip.
bool probe_has_audio(const std::string& path, const timeline::Clip& clip) {
  ToolResult probe = tools::get_video_info(path);
  if (!probe.success() || !probe.contains("info") || !probe.at("info").is_object()) {
    std::string cause = probe.error().value_or("");
    throw RenderError("Clip " + timeline::quoted(clip.id) +
                      " could not be joined into the track: its rendered segment could not be read" +
                      (cause.empty() ? std::string() : " (" + cause + ")"));
  }
  return probe.at("info").value("has_audio", Json(false)) == true;
}

}  // namespace

std::vector<std::string> _join_command(const std::vector<std::string>& clip_paths,
                                       const std::vector<timeline::Clip>& clips, const std::vector<bool>& has_audio,
                                       const std::string& output_path, const Json& fps,
                                       std::optional<double> timeline_origin_s) {
  if (clips.empty()) throw std::invalid_argument("The track join needs at least one clip");
  if (clip_paths.size() != clips.size() || has_audio.size() != clips.size()) {
    throw std::invalid_argument("The track join needs one segment per clip");
  }
  const double rate = checked_fps(fps);
  const std::string rate_text = fps_text(fps);
  const double origin =
      timeline_origin_s ? *timeline_origin_s : timeline::real_of(clips[0].timeline_start_s, clips[0].id, "timeline_start_s");
  const FrameSlots fs = _frame_slots(clips, rate, origin);
  bool any_audio = false;
  for (bool a : has_audio) any_audio = any_audio || a;

  // -copyts: each segment's frames keep the times they were written with. By default ffmpeg moves a file
  // that starts late to 0, and a segment without sound whose first frame comes a little after the in point
  // would then show every frame early.
  std::vector<std::string> cmd = {"ffmpeg", "-y", "-copyts"};
  Graph g;
  std::vector<long long> slot_frames;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const FrameSlot& slot = fs.slots[i];
    slot_frames.push_back(slot.clip_frames + slot.gap_frames);
    cmd.insert(cmd.end(), {"-i", clip_paths[i]});
    g.statements.push_back(video_statement(i, rate_text, rate, slot));
    if (any_audio) g.statements.push_back(audio_statement(i, has_audio[i], static_cast<double>(slot_frames[i]) / rate));
  }
  append_joins(g, clips, slot_frames, rate, rate_text, any_audio);
  append_lead(g, fs.lead, rate, any_audio);

  cmd.insert(cmd.end(), {"-filter_complex", joined(g.statements, ";"), "-map", "[" + g.cur_v + "]"});
  if (any_audio) cmd.insert(cmd.end(), {"-map", "[" + g.cur_a + "]"});
  // No frame limit on the output: the slots already fix the picture's length, and a limit ends the output
  // at the last frame's start, cutting the sound's last frame period off with it.
  cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-r", rate_text,
                         "-threads", "0"});
  if (any_audio) {
    cmd.insert(cmd.end(), {"-c:a", "aac"});
  } else {
    cmd.push_back("-an");
  }
  cmd.push_back(output_path);
  return cmd;
}

void _concat_single_pass_with_transitions(const std::vector<std::string>& clip_paths,
                                          const std::vector<timeline::Clip>& clips, const std::string& output_path,
                                          const Json& fps, std::optional<double> timeline_origin_s,
                                          const std::vector<bool>* segment_has_audio) {
  if (clips.empty()) throw std::invalid_argument("The track join needs at least one clip");
  if (clip_paths.size() != clips.size()) throw std::invalid_argument("The track join needs one segment per clip");
  if (segment_has_audio != nullptr && segment_has_audio->size() != clips.size()) {
    throw std::invalid_argument("The track join needs one audio flag per segment");
  }
  checked_fps(fps);
  std::vector<bool> has_audio;
  if (segment_has_audio != nullptr) {
    has_audio = *segment_has_audio;
  } else {
    has_audio.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) has_audio.push_back(probe_has_audio(clip_paths[i], clips[i]));
  }

  const ToolResult result =
      tools::run_ffmpeg(_join_command(clip_paths, clips, has_audio, output_path, fps, timeline_origin_s));
  if (!result.success()) {
    throw RenderError("Track conform/transition render failed: " + result.error().value_or(""));
  }
}

void _concat_with_transitions(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                              const std::string& /*temp_dir*/, const std::string& output_path, const Json& fps,
                              std::optional<double> timeline_origin_s, const std::vector<bool>* segment_has_audio) {
  _concat_single_pass_with_transitions(clip_paths, clips, output_path, fps, timeline_origin_s, segment_has_audio);
}

}  // namespace kovtan::timeline_render
