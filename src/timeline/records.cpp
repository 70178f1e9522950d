#include "timeline/records.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/clock.h"
#include "timeline/errors.h"

namespace kovtan::timeline {
namespace {

const Json& point_key(const Json& map, const char* key) {
  if (!map.is_object()) throw WrongKindError("A speed point must be a map with \"t_s\" and \"speed\".");
  auto it = map.find(key);
  if (it == map.end()) throw MissingKeyError(std::string("A speed point has no \"") + key + "\".");
  return *it;
}

}  // namespace

std::string utc_timestamp_now() {
  const auto micros = static_cast<long long>(std::llround(kovtan::clock().wall_s() * 1e6));
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
  return text;
}

TransitionField TransitionField::kept(Json unset_value) {
  TransitionField field;
  field.unset_ = std::move(unset_value);
  return field;
}

const Json& SpeedPoint::t_s() const { return point_key(map, "t_s"); }
const Json& SpeedPoint::speed() const { return point_key(map, "speed"); }

}  // namespace kovtan::timeline
