// The track command's fixed texts and its completion body. The driver itself is engine_main::cmd_track: it
// opens the capsule, keeps the job's session with the service, makes the source clip local and runs either
// the track-and-fit job or the camera solve, relaying progress as events and posting the result.
#pragma once

#include "common/json.h"

namespace kovtan::track_cmd {

inline constexpr const char* ENDED = "This tracking job was cancelled or has expired";
inline constexpr const char* OFFLINE = "Tracking on this computer needs an internet connection";
inline constexpr const char* LOST_CONNECTION =
    "Lost connection to Kovtan \u2014 tracking on this computer needs an internet connection";

// {result, seconds}: the elapsed seconds rounded to 2 decimals.
Json completion_body(const Json& result, double elapsed_s);

// The camera solve's progress as a percentage: fraction × 100 held within 0..99, rounded to 1 decimal.
double solve_pct(double fraction);

}  // namespace kovtan::track_cmd
