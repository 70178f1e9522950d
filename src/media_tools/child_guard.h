// The last look at every ffmpeg and ffprobe command a job starts, wherever in the engine it was built:
// - each input that is read from a file gets a protocol restriction (local files and pipes; an input that is
//   itself an http(s) address may also use the network to fetch it) and, unless the command forces the input's
//   format itself, a demuxer restriction to single-file containers, so a medium's contents can never make the
//   child open a file or address the job did not name (playlists, concat lists, image sequences, manifests);
// - a filter graph or filter text longer than MAX_INLINE_FILTER_BYTES goes through a script file written
//   into the process temp folder (the job's work folder), since one argument of that size cannot be passed
//   to a program at all.
// - the program's version banner is left out ("-hide_banner"), so its error text is its own messages only.
// Other programs pass unchanged. Thread-safety: free functions without shared state; script files get
// unique names, so any number of threads may guard commands at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"

namespace kovtan::tools {

// Demuxers of containers that hold their media themselves, as given to -format_whitelist.
extern const char* const SINGLE_FILE_DEMUXERS;
// Filter texts up to this size stay on the command line.
inline constexpr std::size_t MAX_INLINE_FILTER_BYTES = 64 * 1024;

// `args` with the input restrictions added before each input. Idempotent in effect: an input already
// restricted keeps the restriction it has.
std::vector<std::string> restrict_media_inputs(std::vector<std::string> args);

// `args` with every filter text over MAX_INLINE_FILTER_BYTES moved into a fresh file in `script_dir`
// (-filter_complex and -lavfi become -filter_complex_script, -vf/-af/-filter[:spec] become
// -filter_script[:spec]). The files are left for the caller's folder clean-up. Throws kovtan::Error when a
// script file cannot be written.
std::vector<std::string> script_long_filters(std::vector<std::string> args, const std::string& script_dir);

// Both of the above for an ffmpeg or ffprobe command (by program name), which also gets "-hide_banner" right
// after the program unless it has it already; any other command is returned as it is.
std::vector<std::string> guard_media_command(std::vector<std::string> args, const std::string& script_dir);

// A launcher that guards each command (scripts go to fsutil::temp_dir() as it is at launch) and then
// starts it through `inner`.
process::Launcher guarded_launcher(process::Launcher inner);

// Whether a container format as a probe names it ("mov,mp4,m4a,3gp,3g2,mj2") is read by one of
// SINGLE_FILE_DEMUXERS: the rule ffmpeg applies to -format_whitelist, any one of its names on the list.
bool single_file_format(const std::string& format_name);

// Why a local medium may not be used as a clip source: the name of the demuxer that would read it when that
// demuxer opens other files or addresses ("hls", "concat", an image sequence, ...), or nullopt when it is a
// single-file medium or cannot be read at all (the encode reports that as it always has). Runs one
// restricted ffprobe.
std::optional<std::string> refused_medium_format(const std::string& path);
// The same verdict, starting from the format a successful probe of `path` found (tools::probed_format_name),
// or nullopt when that probe failed: a single-file format needs no further child; otherwise the restricted
// ffprobe above runs to name the refusing demuxer.
std::optional<std::string> refused_medium_format(const std::string& path,
                                                 const std::optional<std::string>& probed_format);

}  // namespace kovtan::tools
