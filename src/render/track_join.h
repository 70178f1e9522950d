// The track join: the base track's clip segments become one H.264 file in a single ffmpeg run, or, for a
// long track, in stages whose lossless stretches the last run joins. Each segment is conformed to the render
// rate and cut or padded to exactly its frame slot, black frames fill the gaps and the lead, transitions
// between neighbours become xfade / acrossfade, and the audio (when any segment has it) is 48000 Hz stereo
// and exactly as long as the picture. Thread-safety: no shared state beyond the probe cache; a call starts
// its ffmpeg children on the calling thread, or those of a stage on a pool of its own, and waits for them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "media_tools/picture_length.h"
#include "render/frame_slots.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

using tools::kExportAudioFormat;

// Transition kind (matched exactly, case counts) -> ffmpeg xfade transition. Any other kind gives "fade";
// "cut" is listed for completeness but never looked up, because a cut is a hard join.
extern const std::map<std::string, std::string> XFADE_KIND_MAP;

// The xfade transition for a transition kind (a non-text kind gives "fade").
std::string _xfade_name(const Json& kind);

// One input of a join run: a clip's segment, or a stretch of consecutive clips that an earlier run joined.
struct JoinPiece {
  std::string path;
  bool has_audio = false;
  FrameSlot slot;                   // a segment: its clip's frames and gap; a stretch: all its frames, no gap
  long long first_slot_frames = 0;  // its first clip's whole slot: the most a transition into it lasts
  const timeline::Clip* first = nullptr;  // its first and last clips: their transitions tie it to its neighbours
  const timeline::Clip* last = nullptr;
  std::optional<long long> audio_samples;  // a stretch: the 48 kHz samples its clips' slots cut its sound to
  // The frame rule's reach in output seconds (media_tools/frame_pick.h): half the shorter of one of its
  // frames at its speed and one output frame. 0 means half an output frame (a stretch, a still, a speed
  // curve's segment, whose frames already lie on the output grid, a segment whose source rate is unknown).
  double reach_s = 0.0;

  long long frames() const { return slot.clip_frames + slot.gap_frames; }
};

// Clips joined in one run at most: a run's cost grows faster than its inputs (its graph holds some twenty
// filters per clip, and the scheduler passes over them all at every step), so longer tracks are joined in
// stages.
inline constexpr std::size_t kJoinGroupPieces = 40;

// The pixel format the join of `clips` (ordered by timeline_start_s, placed from timeline time 0 as the
// render places its base track) at `fps` keeps its pictures in from the segments to the encode: "yuv444p" when any two neighbours blend (a transition of at least half a frame),
// else "yuv420p". The join's memory and its stretches' disk follow it. A rate that is not a positive number
// gives "yuv420p" (the join refuses it); a clip whose placement cannot be read throws as the join would.
std::string _join_picture_format(const std::vector<timeline::Clip>& clips, const Json& fps);

// What a join run of `width` x `height` frames in `picture_format` holds, measured on stage joins of 4, 12,
// 20 and 36 clip segments at 640x360 and 1920x1080 (resident memory sampled every 2 s, picture and sound
// opened apart). In 4:2:0: about 28 MiB and 26 frames for the run itself (its encoder most), and 6 MiB and
// nine frames for each input, which ffmpeg keeps until the run ends (the input's decoders and their frame
// pools stay open after the input has been read), so a run holds the sum over all its inputs, never just
// the ones it reads. In 4:4:4 (the format a track that blends is joined in) each frame past the decoders is
// twice the bytes: the same runs' peaks grew by 24 bytes a pixel for the run and by 1 MiB and 7 bytes a pixel
// for each input, so 28 MiB and 21 of its frames for the run, 7 MiB and seven of its frames for each input
// (36 inputs at 640x360 peaked at 375 MiB against 279 MiB in 4:2:0; at 1920x1080, 1.68 GiB against 1.10 GiB).
long long join_run_bytes(int width, int height, std::size_t inputs, const std::string& picture_format);

// What all the join runs that go at once may hold: below what the clip encodes of a render hold at any
// picture size (some 370-430 MiB at 640x360 on four processors, more at larger frames; the engine itself
// comes on top), so that the join never needs more memory than the render needed before it.
inline constexpr long long kJoinPhaseBytes = 320LL * 1024 * 1024;

// The most inputs of `width` x `height` frames in `picture_format` one join run takes: kJoinGroupPieces,
// fewer where the run would hold more than kJoinPhaseBytes (join_run_bytes), never fewer than two.
std::size_t _join_group_pieces(int width, int height, const std::string& picture_format);

// How many join runs of `group_pieces` inputs of `width` x `height` frames in `picture_format` go at once:
// as many as fit in kJoinPhaseBytes together, at least one, at most `workers`.
std::size_t _join_workers(int width, int height, const std::string& picture_format, std::size_t group_pieces,
                          std::size_t workers);

// The disk the stretches of a staged join of `frames` frames of `width` x `height` in `picture_format` take
// at their peak: one level of stretches for `pieces` pieces in groups of `group_pieces`; where a second level
// is made from the first, one level and the share of it that its `workers` runs going at once hold twice
// (their inputs, removed when a run ends, and their outputs), at most two levels. Lossless H.264 of grainy camera footage keeps about half of
// the raw bytes (1.5 a pixel in 4:2:0, 3 in 4:4:4); the estimate counts 0.6 of them, with the 32-bit float
// stereo sound at 48 kHz. Never negative, held at the top of long long.
long long staged_join_bytes(long long frames, double fps, int width, int height, const std::string& picture_format,
                            std::size_t pieces, std::size_t group_pieces, std::size_t workers);

// The group size a join of `pieces` pieces takes when its staged join needs `need_bytes` of disk for its
// stretches and the work folder has `available_bytes`: `group_pieces` when they fit; where they do not and
// the track is short enough (at most kOneRunGroups groups), the largest size, so that the track is joined in
// one run, slower and heavier on memory but with no stretches. A longer track is staged all the same: one run
// of it would open every segment at once, hold frames for each until it ended and need a filter graph longer
// than one argument to ffmpeg may be, so it could never finish; the estimate is for grainy footage, and a
// disk that does fill ends the job saying so.
inline constexpr std::size_t kOneRunGroups = 2;
std::size_t _join_group_for_disk(std::size_t pieces, std::size_t group_pieces, double need_bytes,
                                 double available_bytes);

// How a long track is joined: groups of at most `group_pieces` consecutive pieces are joined first, `workers`
// groups at a time, each into a lossless stretch, then the stretches, again in groups while there are more
// than `group_pieces` of them.
struct JoinStages {
  std::size_t group_pieces = kJoinGroupPieces;
  std::size_t workers = 1;
};

// The ffmpeg command of the join, without running anything: the argument list from "ffmpeg" to
// `output_path`. `has_audio[i]` says whether segment i carries an audio stream. Same preconditions and
// errors as _concat_single_pass_with_transitions, minus the probes.
std::vector<std::string> _join_command(const std::vector<std::string>& clip_paths,
                                       const std::vector<timeline::Clip>& clips, const std::vector<bool>& has_audio,
                                       const std::string& output_path, const Json& fps,
                                       std::optional<double> timeline_origin_s = std::nullopt,
                                       const std::vector<double>* segment_reach_s = nullptr);

// Joins `clip_paths` (one segment per clip, same order as `clips`, which is ordered by timeline_start_s)
// into `output_path` at `fps` frames per second (a positive number, normally an integer). With
// `timeline_origin_s` the output starts at that timeline time (black lead before the first clip); without
// it, at the first clip. Each segment is probed for an audio stream, unless `segment_has_audio` says
// already (one flag per segment, from whoever wrote them). Throws RenderError "Track conform/transition
// render failed: " + ffmpeg's standard error when ffmpeg fails, RenderError naming the clip when a segment
// cannot be probed (before ffmpeg runs), std::invalid_argument for no clips, lists of different lengths or
// an fps that is not a positive number.
void _concat_single_pass_with_transitions(const std::vector<std::string>& clip_paths,
                                          const std::vector<timeline::Clip>& clips, const std::string& output_path,
                                          const Json& fps, std::optional<double> timeline_origin_s = std::nullopt,
                                          const std::vector<bool>* segment_has_audio = nullptr,
                                          const std::vector<double>* segment_reach_s = nullptr);

// The same join in stages (see JoinStages), whatever the number of clips: every stretch is H.264 at quantiser
// 0 with 32-bit float sound in a Matroska file in `temp_dir`, removed once the next stage has read it, and a
// stage numbers its frames and places its transitions as the one run does, so the finished track has the
// one run's frames. `has_audio` has one flag per segment. Throws as _concat_single_pass_with_transitions
// (the first failing group of a stage ends the join once the stage's other runs have ended), and
// std::invalid_argument for groups of fewer than two pieces.
void _concat_in_stages(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                       const std::vector<bool>& has_audio, const std::string& temp_dir, const std::string& output_path,
                       const Json& fps, std::optional<double> timeline_origin_s, const JoinStages& stages,
                       const std::vector<double>* segment_reach_s = nullptr);

// The render driver's entry: one run for at most `stages.group_pieces` clips, else in stages with their
// stretches in `temp_dir`; otherwise as _concat_single_pass_with_transitions. `segment_reach_s`, when given,
// holds each segment's reach (JoinPiece::reach_s).
void _concat_with_transitions(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                              const std::string& temp_dir, const std::string& output_path, const Json& fps,
                              std::optional<double> timeline_origin_s = std::nullopt,
                              const std::vector<bool>* segment_has_audio = nullptr, const JoinStages& stages = {},
                              const std::vector<double>* segment_reach_s = nullptr);

}  // namespace kovtan::timeline_render
