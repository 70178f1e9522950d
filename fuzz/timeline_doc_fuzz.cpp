// The timeline document of a capsule becomes records; on what that accepts, the durations and the frame
// slots of every track at the timeline's rate are worked out as a render does. Properties: converting
// the records back to a document and reading it again gives the same records; only the documented typed
// errors come out.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "common/json.h"
#include "fuzz_input.h"
#include "render/frame_slots.h"
#include "timeline/field_values.h"
#include "timeline/records.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

void work_out_track(const kovtan::timeline::Track& track, double fps) {
  using kovtan::timeline::real_of;
  std::vector<kovtan::timeline::Clip> clips = track.clips;
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < clips.size(); ++i) {
    clips[i].timeline_end_s();  // a clip whose timing cannot be read is refused before it is placed
    order.emplace_back(real_of(clips[i].timeline_start_s, clips[i].id, "timeline_start_s"), i);
  }
  if (clips.empty()) return;
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<kovtan::timeline::Clip> sorted;
  for (const auto& [start, i] : order) sorted.push_back(clips[i]);
  const auto slots = kovtan::timeline_render::_frame_slots(sorted, fps, order.front().first);
  if (slots.slots.size() != sorted.size()) kovtan::fuzz::property_broken("a clip lost its frame slot");
  for (const auto& s : slots.slots)
    if (s.clip_frames < 1 || s.gap_frames < 0) kovtan::fuzz::property_broken("a frame slot is empty or negative");
}

}  // namespace

using kovtan::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  using kovtan::timeline::Timeline;
  const auto parsed = kovtan::fuzz::json_input(data, size);
  if (!parsed) return 0;
  const Json& doc = *parsed;
  std::optional<Timeline> tl;
  try {
    tl = Timeline::from_doc(doc);
  } catch (const kovtan::Error&) {
    return 0;
  }
  if (!tl) return 0;
  if (Timeline::from_doc(tl->to_doc()) != tl) kovtan::fuzz::property_broken("the document does not read back");
  try {
    (void)tl->duration_s();
    const double fps = tl->fps.is_number() ? tl->fps.get<double>() : 30.0;
    for (const auto& track : tl->tracks) work_out_track(track, fps);
  } catch (const kovtan::Error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::overflow_error&) {  // a time whose frame number leaves the 64-bit range
  }
  return 0;
}
