#include "render/track_join.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pool.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/frame_pick.h"
#include "media_tools/picture_conform.h"
#include "render/clip_encode.h"
#include "media_tools/video_info.h"
#include "render/frame_slots.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {

const std::map<std::string, std::string> XFADE_KIND_MAP = {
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
    auto it = XFADE_KIND_MAP.find(kind.get<std::string>());
    if (it != XFADE_KIND_MAP.end()) return it->second;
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

// The time, in whole microseconds, that "setpts=N/<rate>/TB" on the microsecond time base gives frame `n`:
// ffmpeg works out (n / rate) / TB in doubles and cuts the result down, and so does this. A transition's
// offset is its first frame's time taken this way, never rounded (1/24 s is frame time 41666 µs, and an
// offset of 0.041667 lies after it) nor worked out by another formula (frame 201 at 25 fps has the time
// 8039999 µs here, where 201 * 1e6 / 25 gives 8040000): an offset after the frame's time starts the
// transition one frame late and moves everything after it.
long long setpts_us(long long n, double rate) {
  return static_cast<long long>((static_cast<double>(n) / rate) / (1.0 / 1000000.0));
}

// Whole microseconds as seconds with six decimals.
std::string microseconds_text(long long us) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", us / 1000000, us % 1000000);
  return buf;
}

// The samples at 48000 Hz that "atrim=0:<seconds with six decimals>" keeps: ffmpeg reads the text as whole
// microseconds and rounds their samples to the nearest one.
long long atrim_samples(double seconds) {
  const std::string text = seconds_text(seconds);
  const std::size_t point = text.find('.');
  const long long us = std::stoll(text.substr(0, point)) * 1000000 + std::stoll(text.substr(point + 1));
  return (us * 48000 + 500000) / 1000000;
}

// The rate as ffmpeg reads it: a whole number stays whole ("30"); a real keeps its own text ("29.97").
std::string fps_text(const Json& fps) {
  if (fps.is_number_integer() || fps.is_number_unsigned()) return fps.dump();
  return pycompat::py_float_str(fps.get<double>());
}

double checked_fps(const Json& fps) {
  if (!fps.is_number() || !std::isfinite(fps.get<double>()) || !(fps.get<double>() > 0.0)) {
    throw std::invalid_argument("The track join needs a frame rate above 0, got " + json_text::quoted_value_text(fps));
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

// One segment conformed to its slot: `clip_frames` frames, then the gap's black frames. The segment's frames
// carry their times from the clip's in point (the first one, the frame on screen there, at 0), and the rate
// change gives each output frame the source frame the one rule picks (see media_tools/frame_pick.h): the
// last that starts at or before the output frame's time plus the piece's reach, so no picture is more than
// half an output frame away from its sound and a source at a whole multiple of the rate shows its even
// frames. A segment shorter than its slot (a clip that runs past its source's end) holds its last frame for
// the rest of the slot, so the clips after it keep their frames and the picture stays as long as the sound.
// eof_action=pass lets the rate change round the segment's end up: a segment shorter than one output frame
// (a one-frame clip at a lower render rate) would otherwise come out of it with no frame at all. Frames it
// adds at the end are cut by the trim like any others. The one frame held before the rate change gives the
// segment's last frame its own time: the rate change ends where its input ends, which ffmpeg puts at the
// last frame's start, so a last frame whose output frame starts after that would be lost. `picture_format`
// is the format the join blends in (4:4:4 when the track has a transition, so chroma is subsampled once).
std::string video_statement(std::size_t i, const std::string& fps_text, const JoinPiece& piece,
                            const std::string& picture_format) {
  const FrameSlot& slot = piece.slot;
  const std::string frames = std::to_string(slot.clip_frames);
  std::string s = "[" + std::to_string(i) + ":v]tpad=stop_mode=clone:stop=1," +
                  frame_pick::pick_filters(piece.reach_s, fps_text) +
                  ":eof_action=pass,format=" + picture_format + ",setsar=1,setpts=PTS-STARTPTS,"
                  "tpad=stop_mode=clone:stop=" + frames + ",trim=end_frame=" + frames;
  if (slot.gap_frames > 0) s += ",tpad=stop_mode=add:stop=" + std::to_string(slot.gap_frames) + ":color=black";
  return s + ",setpts=PTS-STARTPTS,settb=AVTB[v" + std::to_string(i) + "]";
}

// The piece's sound, or silence, padded and cut to exactly its slot: a segment to the slot's seconds, a
// stretch joined earlier to the samples its clips' slots were cut to.
std::string audio_statement(std::size_t i, std::size_t sound_input, const JoinPiece& piece, double rate) {
  // The piece's sound, read from its own opening of the file, keeps its own clock: silence where it starts
  // late or has a hole, never moved to the slot's start.
  std::string source = piece.has_audio ? "[" + std::to_string(sound_input) + ":a]" + kExportAudioFormat + "," +
                                             _continuous_sound_filter()
                                       : std::string("anullsrc=r=48000:cl=stereo");
  const std::string trim =
      piece.audio_samples ? "atrim=end_sample=" + std::to_string(*piece.audio_samples)
                          : "atrim=0:" + seconds_text(static_cast<double>(piece.slot.clip_frames + piece.slot.gap_frames) / rate);
  return source + ",apad," + trim + ",asetpts=PTS-STARTPTS[a" + std::to_string(i) + "]";
}

// The frames the transition between `earlier` and `later` blends: its length at the render rate, rounded, and
// at most the later piece's first slot (it never eats into the earlier clip); 0 for a cut or less than half
// a frame.
long long transition_frames(const JoinPiece& earlier, const JoinPiece& later, double fps) {
  const auto [t, owner] = chosen_transition(*earlier.last, *later.first);
  if (t == nullptr) return 0;
  const double length_s = timeline::real_of(t->duration_s, owner->id, "duration_s");
  return std::min(_frame_of(length_s, fps, 0.0), later.first_slot_frames);
}

// The pixel format the join's pictures keep from the segments to the encode. xfade blends only in 4:4:4, so a
// track with a transition is taken to 4:4:4 once, at its segments, and kept so (a stretch joined earlier is
// stored that way, without loss); it goes back to 4:2:0 once, at the encode. Where a stage and the run
// that takes its stretch disagreed, every frame would lose chroma detail twice.
std::string join_picture_format(const std::vector<JoinPiece>& pieces, double fps) {
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (transition_frames(pieces[i - 1], pieces[i], fps) > 0) return "yuv444p";
  }
  return "yuv420p";
}

// The blend of `a` into `b`. ffmpeg 5.1's slideup leaves a row of some frames unwritten; slidedown between the
// pictures turned upside down, turned back, is the same motion with every pixel written.
std::string xfade_statement(const std::string& a, const std::string& b, const std::string& transition,
                            const std::string& timing, const std::string& out) {
  if (transition == "slideup") {
    return "[" + a + "]vflip[" + a + "f];[" + b + "]vflip[" + b + "f];[" + a + "f][" + b +
           "f]xfade=transition=slidedown:" + timing + ",vflip[" + out + "]";
  }
  return "[" + a + "][" + b + "]xfade=transition=" + transition + ":" + timing + "[" + out + "]";
}

struct Graph {
  std::vector<std::string> statements;
  std::string cur_v;
  std::string cur_a;
};

// Joins the conformed streams left to right; both running streams grow by each later slot's length. A
// transition is counted in whole frames (its length at the render rate, rounded, and at most the later
// piece's first slot), so that it starts exactly on the later clip's first frame and the later clip keeps
// its slot. `base_frames` is where the first piece starts on the track: the running video is numbered from
// there, and each blend's offset is placed so that it meets the same frame times, and blends each frame by
// the same amount, as in a run that starts at the track's first frame. `renumber_last_cuts`: number the
// running video afresh after a last run of hard cuts (a run whose output is numbered afresh anyway skips it).
void append_joins(Graph& g, const std::vector<JoinPiece>& pieces, long long base_frames, double fps,
                  const std::string& rate_text, bool any_audio, bool renumber_last_cuts) {
  g.cur_v = "v0";
  g.cur_a = "a0";
  const std::string frame_number = base_frames == 0 ? "N" : "(N+" + std::to_string(base_frames) + ")";
  // xfade measures its blend from the first frame it is given, here the first piece's.
  const long long first_us = setpts_us(base_frames, fps);
  long long cur_frames = base_frames + pieces[0].frames();
  // concat takes a video part's length from the spacing of its frames, so a one-frame part counts as no time
  // and the next part lands on its timestamp, where the encoder drops it. Frames still leave concat in
  // order, and the join is frame-exact, so the running video is numbered afresh wherever its timestamps
  // matter: before a transition holds it (below), and once after a last run of hard cuts. Once, not after
  // every cut: each frame passes every later join, and a filter per join would double that work.
  std::optional<std::size_t> last_cut;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string n = std::to_string(i);
    const long long frames = transition_frames(pieces[i - 1], pieces[i], fps);
    if (frames > 0) {
      const timeline::Transition* t = chosen_transition(*pieces[i - 1].last, *pieces[i].first).first;
      const std::string len = seconds_text(static_cast<double>(frames) / fps);
      // The running stream is renumbered onto the frame grid before it is held: ffmpeg 5.1's xfade ends its
      // output with a stale end time and tpad after settb skips a slot, so a held tail built straight on
      // them starts in the past (a second transition then swallows the rest of the track). The hold is
      // counted in frames: exactly the frames the blend lasts.
      last_cut.reset();
      g.statements.push_back("[" + g.cur_v + "]setpts=" + frame_number + "/" + rate_text +
                             "/TB,tpad=stop_mode=clone:stop=" + std::to_string(frames) + "[vp" + n + "]");
      g.statements.push_back(xfade_statement(
          "vp" + n, "v" + n, _xfade_name(t->kind),
          "duration=" + len + ":offset=" + microseconds_text(setpts_us(cur_frames, fps) - first_us), "vj" + n));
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
    cur_frames += pieces[i].frames();
  }
  if (!renumber_last_cuts) return;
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
    throw RenderError("Clip " + json_text::quoted_value_text(clip.id) +
                      " could not be joined into the track: its rendered segment could not be read" +
                      (cause.empty() ? std::string() : " (" + cause + ")"));
  }
  return probe.at("info").value("has_audio", Json(false)) == true;
}

}  // namespace

namespace {

// A piece's reach as given, or half an output frame when none is known; never more than that.
double piece_reach_s(double given, double rate) {
  const double half_frame = 0.5 / rate;
  return given > 0 && std::isfinite(given) ? std::min(given, half_frame) : half_frame;
}

// The pieces of a one-run join: every clip's segment in its slot, and the black frames before the first.
std::vector<JoinPiece> segment_pieces(const std::vector<std::string>& clip_paths,
                                      const std::vector<timeline::Clip>& clips, const std::vector<bool>& has_audio,
                                      double rate, std::optional<double> timeline_origin_s, long long& lead,
                                      const std::vector<double>* segment_reach_s) {
  if (clips.empty()) throw std::invalid_argument("The track join needs at least one clip");
  if (clip_paths.size() != clips.size() || has_audio.size() != clips.size()) {
    throw std::invalid_argument("The track join needs one segment per clip");
  }
  const double origin =
      timeline_origin_s ? *timeline_origin_s : timeline::real_of(clips[0].timeline_start_s, clips[0].id, "timeline_start_s");
  const FrameSlots fs = _frame_slots(clips, rate, origin);
  lead = fs.lead;
  std::vector<JoinPiece> pieces;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    JoinPiece piece;
    piece.path = clip_paths[i];
    piece.has_audio = has_audio[i];
    piece.slot = fs.slots[i];
    piece.first_slot_frames = piece.frames();
    piece.first = piece.last = &clips[i];
    const bool told = segment_reach_s != nullptr && i < segment_reach_s->size();
    piece.reach_s = piece_reach_s(told ? (*segment_reach_s)[i] : 0.0, rate);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The join's inputs, each read by a decoder on one thread (see join_graph): first every piece for its
// picture (input i is piece i), then, when the join has sound, every piece that has sound once more for it
// alone; returns the input each piece's sound comes from. Picture and sound read through one demuxer are
// decoded together, and what the reading for one chain decodes of the other stream waits in the graph until
// that chain takes it: the two chains step through a file at different moments (around a crossfade most),
// so a run held more the longer it joined (seven 45 s stretches with six crossfades at 640x360: 328 MB
// through one opening per file, 194 MB through two). Two openings let each chain read only what it takes;
// ffmpeg drops the stream an opening does not use without decoding it.
std::vector<std::size_t> append_join_inputs(std::vector<std::string>& cmd, const std::vector<JoinPiece>& pieces,
                                            bool any_audio) {
  for (const JoinPiece& piece : pieces) cmd.insert(cmd.end(), {"-threads", "1", "-i", piece.path});
  std::vector<std::size_t> sound_inputs(pieces.size(), 0);
  std::size_t next = pieces.size();
  for (std::size_t i = 0; any_audio && i < pieces.size(); ++i) {
    if (!pieces[i].has_audio) continue;
    cmd.insert(cmd.end(), {"-threads", "1", "-i", pieces[i].path});
    sound_inputs[i] = next++;
  }
  return sound_inputs;
}

// The inputs (each read by a decoder on one thread: the frames are the same on any number, and a run of many
// inputs would otherwise start a thread per processor for each) and the graph joining `pieces`. The command
// it goes into carries -copyts: each input's frames keep the times they were written with. By default ffmpeg
// moves a file that starts late to 0, and a segment without sound whose first frame comes a little after
// the in point would then show every frame early.
Graph join_graph(std::vector<std::string>& cmd, const std::vector<JoinPiece>& pieces, long long base_frames,
                 double rate, const std::string& rate_text, bool any_audio, bool renumber_last_cuts,
                 const std::string& picture_format) {
  Graph g;
  const std::vector<std::size_t> sound_inputs = append_join_inputs(cmd, pieces, any_audio);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    g.statements.push_back(video_statement(i, rate_text, pieces[i], picture_format));
    if (any_audio) g.statements.push_back(audio_statement(i, sound_inputs[i], pieces[i], rate));
  }
  append_joins(g, pieces, base_frames, rate, rate_text, any_audio, renumber_last_cuts);
  return g;
}

// The run that joins `pieces` into the finished track: the lead, then H.264 (tagged BT.709, limited range, as
// every segment is written) and AAC.
std::vector<std::string> final_join_command(const std::vector<JoinPiece>& pieces, long long lead, const Json& fps,
                                            bool any_audio, const std::string& output_path,
                                            const std::string& picture_format) {
  const double rate = checked_fps(fps);
  const std::string rate_text = fps_text(fps);
  std::vector<std::string> cmd = {"ffmpeg", "-y", "-copyts"};
  Graph g = join_graph(cmd, pieces, 0, rate, rate_text, any_audio, true, picture_format);
  append_lead(g, lead, rate, any_audio);

  cmd.insert(cmd.end(), {"-filter_complex", joined(g.statements, ";"), "-map", "[" + g.cur_v + "]"});
  if (any_audio) cmd.insert(cmd.end(), {"-map", "[" + g.cur_a + "]"});
  // No frame limit on the output: the slots already fix the picture's length, and a limit ends the output
  // at the last frame's start, cutting the sound's last frame period off with it.
  cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-r", rate_text,
                         "-threads", "0"});
  const std::vector<std::string> tags = tools::bt709_tag_args();
  cmd.insert(cmd.end(), tags.begin(), tags.end());
  if (any_audio) {
    cmd.insert(cmd.end(), {"-c:a", "aac"});
  } else {
    cmd.push_back("-an");
  }
  cmd.push_back(output_path);
  return cmd;
}

// The run that joins `pieces`, which start `base_frames` into the track, into a stretch kept without loss
// for a later run: H.264 at quantiser 0 (the x264 options keep it off any hardware encoder) in the join's
// pixel format, which the later run takes as it is, and 32-bit float sound, its frames numbered from 0.
std::vector<std::string> stage_join_command(const std::vector<JoinPiece>& pieces, long long base_frames,
                                            const Json& fps, bool any_audio, const std::string& output_path,
                                            const std::string& picture_format) {
  const double rate = checked_fps(fps);
  const std::string rate_text = fps_text(fps);
  std::vector<std::string> cmd = {"ffmpeg", "-y", "-copyts"};
  Graph g = join_graph(cmd, pieces, base_frames, rate, rate_text, any_audio, false, picture_format);
  g.statements.push_back("[" + g.cur_v + "]setpts=N/" + rate_text + "/TB[vstage]");
  cmd.insert(cmd.end(), {"-filter_complex", joined(g.statements, ";"), "-map", "[vstage]"});
  if (any_audio) cmd.insert(cmd.end(), {"-map", "[" + g.cur_a + "]"});
  cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "qp=0", "-pix_fmt", picture_format,
                         "-r", rate_text});
  if (any_audio) {
    cmd.insert(cmd.end(), {"-c:a", "pcm_f32le"});
  } else {
    cmd.push_back("-an");
  }
  cmd.push_back(output_path);
  return cmd;
}

void run_join(const std::vector<std::string>& cmd) {
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw RenderError("Track conform/transition render failed: " + result.error().value_or(""));
  }
}

// The sound's samples in a piece: a stretch's own count, a segment's slot cut as its statement cuts it.
long long piece_samples(const JoinPiece& piece, double rate) {
  return piece.audio_samples ? *piece.audio_samples : atrim_samples(static_cast<double>(piece.frames()) / rate);
}

// Removes the files and forgets them, best effort: a file left over goes with the caller's folder.
void remove_files(std::vector<std::string>& paths) {
  std::error_code ignored;
  for (const std::string& path : paths) std::filesystem::remove(path, ignored);
  paths.clear();
}

// Groups of consecutive pieces, as even as whole pieces allow, none above `most`: first index and count.
std::vector<std::pair<std::size_t, std::size_t>> even_groups(std::size_t n, std::size_t most) {
  const std::size_t groups = (n + most - 1) / most;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t k = 0, first = 0; k < groups; ++k) {
    const std::size_t count = n / groups + (k < n % groups ? 1 : 0);
    out.emplace_back(first, count);
    first += count;
  }
  return out;
}

}  // namespace

namespace {

// Bytes of one frame of `width` x `height` in the join's pixel format, eight bits a sample.
double frame_bytes(int width, int height, const std::string& picture_format) {
  const double pixels = static_cast<double>(std::max(1, width)) * std::max(1, height);
  return (picture_format == "yuv444p" ? 3.0 : 1.5) * pixels;
}

long long held_at_top(double bytes) {
  constexpr double kTop = 9223372036854775807.0;
  return bytes >= kTop ? std::numeric_limits<long long>::max() : static_cast<long long>(bytes);
}

}  // namespace

std::string _join_picture_format(const std::vector<timeline::Clip>& clips, const Json& fps) {
  if (clips.empty() || !fps.is_number() || !std::isfinite(fps.get<double>()) || !(fps.get<double>() > 0.0)) {
    return "yuv420p";
  }
  long long lead = 0;
  const std::vector<JoinPiece> pieces = segment_pieces(std::vector<std::string>(clips.size()), clips,
                                                       std::vector<bool>(clips.size(), false), fps.get<double>(),
                                                       0.0, lead, nullptr);
  return join_picture_format(pieces, fps.get<double>());
}

long long join_run_bytes(int width, int height, std::size_t inputs, const std::string& picture_format) {
  constexpr double kMiB = 1024.0 * 1024;
  const bool full_chroma = picture_format == "yuv444p";
  const double frame = frame_bytes(width, height, picture_format);
  const double run = 28 * kMiB + (full_chroma ? 21 : 26) * frame;
  const double per_input = (full_chroma ? 7 : 6) * kMiB + (full_chroma ? 7 : 9) * frame;
  return held_at_top(run + static_cast<double>(inputs) * per_input);
}

std::size_t _join_group_pieces(int width, int height, const std::string& picture_format) {
  const double run = static_cast<double>(join_run_bytes(width, height, 0, picture_format));
  const double per_input = static_cast<double>(join_run_bytes(width, height, 1, picture_format)) - run;
  const double inputs = std::floor((static_cast<double>(kJoinPhaseBytes) - run) / per_input);
  return static_cast<std::size_t>(std::clamp(inputs, 2.0, static_cast<double>(kJoinGroupPieces)));
}

std::size_t _join_workers(int width, int height, const std::string& picture_format, std::size_t group_pieces,
                          std::size_t workers) {
  const long long run = join_run_bytes(width, height, group_pieces, picture_format);
  const long long fit = run > 0 ? kJoinPhaseBytes / run : 1;
  return static_cast<std::size_t>(std::clamp<long long>(fit, 1, static_cast<long long>(std::max<std::size_t>(workers, 1))));
}

long long staged_join_bytes(long long frames, double fps, int width, int height, const std::string& picture_format,
                            std::size_t pieces, std::size_t group_pieces, std::size_t workers) {
  if (frames <= 0 || pieces <= group_pieces || group_pieces < 2) return 0;
  const double kept_bytes = 0.6 * frame_bytes(width, height, picture_format);
  const double sound_bytes = fps > 0 ? 48000.0 * 2 * 4 / fps : 0.0;
  // The stretches the deepest level makes, one a run; a level above the first keeps the level it reads and,
  // for the runs going at once, their inputs and their outputs both.
  std::size_t made = (pieces + group_pieces - 1) / group_pieces;
  bool deeper = false;
  while (made > group_pieces) {
    made = (made + group_pieces - 1) / group_pieces;
    deeper = true;
  }
  const double levels =
      deeper ? 1.0 + std::min(1.0, static_cast<double>(std::max<std::size_t>(workers, 1)) / static_cast<double>(made))
             : 1.0;
  return held_at_top(levels * static_cast<double>(frames) * (kept_bytes + sound_bytes));
}

std::size_t _join_group_for_disk(std::size_t pieces, std::size_t group_pieces, double need_bytes,
                                 double available_bytes) {
  if (pieces <= group_pieces || available_bytes >= need_bytes) return group_pieces;
  return pieces <= kOneRunGroups * group_pieces ? std::numeric_limits<std::size_t>::max() : group_pieces;
}

std::vector<std::string> _join_command(const std::vector<std::string>& clip_paths,
                                       const std::vector<timeline::Clip>& clips, const std::vector<bool>& has_audio,
                                       const std::string& output_path, const Json& fps,
                                       std::optional<double> timeline_origin_s,
                                       const std::vector<double>* segment_reach_s) {
  long long lead = 0;
  const std::vector<JoinPiece> pieces =
      segment_pieces(clip_paths, clips, has_audio, checked_fps(fps), timeline_origin_s, lead, segment_reach_s);
  bool any_audio = false;
  for (bool a : has_audio) any_audio = any_audio || a;
  return final_join_command(pieces, lead, fps, any_audio, output_path, join_picture_format(pieces, checked_fps(fps)));
}

void _concat_in_stages(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                       const std::vector<bool>& has_audio, const std::string& temp_dir, const std::string& output_path,
                       const Json& fps, std::optional<double> timeline_origin_s, const JoinStages& stages,
                       const std::vector<double>* segment_reach_s) {
  if (stages.group_pieces < 2) throw std::invalid_argument("A staged join needs groups of at least two pieces");
  const double rate = checked_fps(fps);
  long long lead = 0;
  std::vector<JoinPiece> level =
      segment_pieces(clip_paths, clips, has_audio, rate, timeline_origin_s, lead, segment_reach_s);
  bool any_audio = false;
  for (bool a : has_audio) any_audio = any_audio || a;
  const std::string picture_format = join_picture_format(level, rate);

  std::vector<std::string> made;  // the stretches of the last level made, removed once joined again
  for (int depth = 0; level.size() > stages.group_pieces; ++depth) {
    std::vector<JoinPiece> next;
    std::vector<std::function<void()>> runs;
    long long base = 0;
    for (const auto& [first, count] : even_groups(level.size(), stages.group_pieces)) {
      const std::vector<JoinPiece> group(level.begin() + static_cast<std::ptrdiff_t>(first),
                                         level.begin() + static_cast<std::ptrdiff_t>(first + count));
      JoinPiece stretch;
      // Matroska: its reader keeps nothing per packet it reads. A NUT reader adds every sync point it passes
      // to a tree it keeps until the run ends, and a join opens each stretch twice: a run reading a stretch
      // of lossless 640x360 grew by some 30 kB for every second of it (9 MB for five minutes), so a final
      // join of two long stretches grew for as long as it ran.
      stretch.path = (std::filesystem::path(temp_dir) /
                      ("join_stage_" + std::to_string(depth) + "_" + std::to_string(next.size()) + ".mkv"))
                         .string();
      stretch.slot = FrameSlot{.clip_frames = 0, .gap_frames = 0};
      stretch.first_slot_frames = group.front().first_slot_frames;
      stretch.first = group.front().first;
      stretch.last = group.back().last;
      stretch.audio_samples = 0;
      stretch.reach_s = piece_reach_s(0.0, rate);
      for (const JoinPiece& piece : group) {
        stretch.has_audio = stretch.has_audio || piece.has_audio;
        stretch.slot.clip_frames += piece.frames();
        *stretch.audio_samples += piece_samples(piece, rate);
      }
      // A run of the second level on removes the stretches it joined as soon as it has ended, so the disk
      // holds one level of stretches and the few that the runs going at once are writing, not two levels.
      std::vector<std::string> joined;
      if (depth > 0) {
        for (const JoinPiece& piece : group) joined.push_back(piece.path);
      }
      runs.emplace_back([cmd = stage_join_command(group, base, fps, any_audio && stretch.has_audio, stretch.path,
                                                   picture_format),
                         joined = std::move(joined)]() mutable {
        run_join(cmd);
        remove_files(joined);
      });
      base += stretch.frames();
      next.push_back(std::move(stretch));
    }
    pool::run_ordered(stages.workers, std::move(runs));
    made.clear();  // the runs have removed the level they joined
    for (const JoinPiece& piece : next) made.push_back(piece.path);
    level = std::move(next);
  }
  run_join(final_join_command(level, lead, fps, any_audio, output_path, picture_format));
  remove_files(made);
}

namespace {

// Whether each segment has sound: as the caller says, or else from probing each one.
std::vector<bool> segment_audio(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                                const Json& fps, const std::vector<bool>* segment_has_audio) {
  if (clips.empty()) throw std::invalid_argument("The track join needs at least one clip");
  if (clip_paths.size() != clips.size()) throw std::invalid_argument("The track join needs one segment per clip");
  if (segment_has_audio != nullptr && segment_has_audio->size() != clips.size()) {
    throw std::invalid_argument("The track join needs one audio flag per segment");
  }
  checked_fps(fps);
  if (segment_has_audio != nullptr) return *segment_has_audio;
  std::vector<bool> has_audio;
  has_audio.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) has_audio.push_back(probe_has_audio(clip_paths[i], clips[i]));
  return has_audio;
}

}  // namespace

void _concat_single_pass_with_transitions(const std::vector<std::string>& clip_paths,
                                          const std::vector<timeline::Clip>& clips, const std::string& output_path,
                                          const Json& fps, std::optional<double> timeline_origin_s,
                                          const std::vector<bool>* segment_has_audio,
                                          const std::vector<double>* segment_reach_s) {
  const std::vector<bool> has_audio = segment_audio(clip_paths, clips, fps, segment_has_audio);
  run_join(_join_command(clip_paths, clips, has_audio, output_path, fps, timeline_origin_s, segment_reach_s));
}

void _concat_with_transitions(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                              const std::string& temp_dir, const std::string& output_path, const Json& fps,
                              std::optional<double> timeline_origin_s, const std::vector<bool>* segment_has_audio,
                              const JoinStages& stages, const std::vector<double>* segment_reach_s) {
  if (clips.size() <= stages.group_pieces) {
    _concat_single_pass_with_transitions(clip_paths, clips, output_path, fps, timeline_origin_s, segment_has_audio,
                                         segment_reach_s);
    return;
  }
  const std::vector<bool> has_audio = segment_audio(clip_paths, clips, fps, segment_has_audio);
  _concat_in_stages(clip_paths, clips, has_audio, temp_dir, output_path, fps, timeline_origin_s, stages,
                    segment_reach_s);
}

}  // namespace kovtan::timeline_render
