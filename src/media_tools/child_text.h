// Turns the bytes a one-shot child wrote into the text a result record carries: UTF-8 with every invalid
// byte shown as U+FFFD, and every carriage return (alone or before a line feed) made one line feed, so
// ffmpeg's progress lines read as lines; and says in a few words why an ffmpeg child failed.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kovtan::tools {

std::string decode_child_text(std::string_view bytes);

// Why an ffmpeg child that ended with `returncode` (negative: killed by that signal, as process::run reports
// it) failed, in one line for a user, from its decoded standard error `err`: "ffmpeg was stopped by signal
// 9 (the computer may be out of memory)" for a killed child; "the disk holding <folder of `output_path`> is
// full" when ffmpeg met a full disk; otherwise the last block of error lines ffmpeg wrote (never its banner,
// a stream listing or a progress line), from its start as far as 280 characters go, each line ended with a
// line feed; "ffmpeg ended with status <n>" when it said nothing useful.
std::string child_failure_text(int returncode, std::string_view err, const std::string& output_path);

// Whether ffmpeg's standard error tells of a full disk, which ffmpeg does not always turn into a failing
// status (a muxer that cannot write its trailer may still exit 0, leaving a broken file behind).
bool mentions_full_disk(std::string_view err);

}  // namespace kovtan::tools
