// The track command's tracking job: the detector set for one job, then the track job on a local clip with
// knot segments fitted to its samples. The per-frame samples stay here; the result that leaves ends with the
// fitted `segments`, each also reported as "segment_done" after the track job's last report.
// Thread-safety: runs on the caller's thread; should_stop may read a flag another thread sets.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "tracking/detector_set.h"
#include "tracking/track_job.h"

namespace kovtan::trackjob {

// face (always, perhaps unavailable), general (from the bytes, or the default file; null when missing),
// reid (null when missing), and rank_candidates. A model that exists but does not load, or breaks its
// contract, throws. `general_model_path` is the general detector's file (the default one when empty); with
// bytes it only names the model in a refusal.
reacquire::DetectorSet load_detectors(const std::optional<std::string>& general_model_bytes = std::nullopt,
                                      const std::string& general_model_path = "");

// The TrackResult without samples_by_segment, `segments` added last. Reports of the track job reach
// on_event unchanged except "done"; one "segment_done" {segment} follows per fitted segment. Throws what the
// track job throws, and std::out_of_range "missing key 'seed_box_norm'" after tracking when the request has none.
Json run_and_fit(const std::string& video_path, const Json& spec, const trackpro::EventCallback& on_event = {},
                 const reacquire::DetectorSet* detectors = nullptr, const trackpro::StopTest& should_stop = {});

}  // namespace kovtan::trackjob
