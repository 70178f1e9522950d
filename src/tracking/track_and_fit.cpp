#include "tracking/track_and_fit.h"

#include <stdexcept>

#include "common/pycompat.h"
#include "tracking/candidate_ranking.h"
#include "tracking/face_detector.h"
#include "tracking/general_detector.h"
#include "tracking/person_reid.h"
#include "tracking/track_segments.h"

namespace kovtan::trackjob {

reacquire::DetectorSet load_detectors(const std::optional<std::string>& general_model_bytes,
                                      const std::string& general_model_path) {
  reacquire::DetectorSet set;
  set.face = std::make_shared<reacquire::FaceDetectorNet>();
  set.general = reacquire::load_general_detector(general_model_path, general_model_bytes);
  set.reid = reacquire::load_person_reid();
  set.rank_candidates = reacquire::rank_candidates;
  return set;
}

Json run_and_fit(const std::string& video_path, const Json& spec, const trackpro::EventCallback& on_event,
                 const reacquire::DetectorSet* detectors, const trackpro::StopTest& should_stop) {
  auto relay = [&on_event](const std::string& name, const Json& data) {
    if (on_event && name != "done") on_event(name, data);
  };
  Json result = trackpro::run_track_job(video_path, spec, relay, trackpro::TrackConfig{}, detectors, should_stop);
  Json samples = result.contains("samples_by_segment") ? result["samples_by_segment"] : Json::array();
  result.erase("samples_by_segment");
  if (!spec.is_object() || !spec.contains("seed_box_norm")) throw std::out_of_range("missing key 'seed_box_norm'");
  const bool retrack = spec.contains("retrack") && !pycompat::reads_as_false(spec["retrack"]);
  Json segments = trackcurve::fit_track_segments(samples, spec["seed_box_norm"], trackcurve::TrackFitConfig{},
                                                 retrack ? "retrack" : "seed");
  for (const Json& seg : segments) relay("segment_done", Json{{"segment", seg}});
  result["segments"] = std::move(segments);
  return result;
}

}  // namespace kovtan::trackjob
