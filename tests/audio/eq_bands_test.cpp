#include "audio/eq_bands.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace kovtan::audio {
namespace {

TEST(EqBandChains, BandsAreWrittenInTheirStoredForm) {
  struct Case {
    const char* what;
    Json bands;
    const char* chain;
  };
  const Case cases[] = {
      {"integer and real bands keep their kinds",
       Json::array({{{"freq", 100}, {"gain_db", 3}}, {{"freq", 2500.0}, {"width", 0.7}, {"gain_db", -2.5}}}),
       "equalizer=f=100:t=q:w=1.0:g=3,equalizer=f=2500.0:t=q:w=0.7:g=-2.5"},
      {"defaults print as reals", Json::array({{{"freq", 1000}}}), "equalizer=f=1000:t=q:w=1.0:g=0.0"},
      {"a present integer zero stays an integer", Json::array({{{"freq", 1000}, {"gain_db", 0}}}),
       "equalizer=f=1000:t=q:w=1.0:g=0"},
      {"tiny and huge reals in exponent form", Json::array({{{"freq", 1e16}, {"gain_db", 1e-05}, {"width", 0.0001}}}),
       "equalizer=f=1e+16:t=q:w=0.0001:g=1e-05"},
      {"decimal texts pass unchanged", Json::array({{{"freq", "1e3"}, {"gain_db", "-.5"}, {"width", "+2."}}}),
       "equalizer=f=1e3:t=q:w=+2.:g=-.5"},
      {"neither sorted, merged nor clamped",
       Json::array({{{"freq", 5000}}, {{"freq", 5000}}, {{"freq", -20}, {"width", 0}, {"gain_db", 900}}}),
       "equalizer=f=5000:t=q:w=1.0:g=0.0,equalizer=f=5000:t=q:w=1.0:g=0.0,equalizer=f=-20:t=q:w=0:g=900"},
      {"other keys are ignored", Json::array({{{"freq", 60}, {"type", "shelf"}, {"enabled", false}}}),
       "equalizer=f=60:t=q:w=1.0:g=0.0"},
      {"an empty list", Json::array(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_eq_filter_from_bands(c.bands), c.chain) << c.what;
  }
}

TEST(EqBandChains, AnythingButNumbersFailsTheWholeCall) {
  struct Case {
    Json bands;
    const char* message_part;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Json::array({{{"freq", " 5"}}}), "band 1 'freq' is not a number"},
      {Json::array({{{"freq", 100}}, {{"freq", "1_000"}}}), "band 2 'freq'"},
      {Json::array({{{"freq", "inf"}}}), "'freq'"},
      {Json::array({{{"freq", "nan"}}}), "'freq'"},
      {Json::array({{{"freq", ""}}}), "'freq'"},
      {Json::array({{{"freq", 100}, {"gain_db", true}}}), "'gain_db'"},
      {Json::array({{{"freq", 100}, {"width", nullptr}}}), "'width'"},
      {Json::array({{{"freq", 100}, {"width", Json::array({1})}}}), "'width'"},
      {Json::array({{{"freq", 100}, {"gain_db", Json{{"db", 1}}}}}), "'gain_db'"},
      {Json::array({{{"freq", inf}}}), "'freq'"},
      {Json::array({{{"gain_db", 3}}}), "band 1: an equalizer band has no 'freq'"},
      {Json::array({{{"freq", 100}}, 7}), "band 2: an equalizer band must be a map"},
      {Json{{"freq", 100}}, "must be a list"},
  };
  for (const Case& c : cases) {
    try {
      const std::string chain = build_eq_filter_from_bands(c.bands);
      ADD_FAILURE() << c.bands.dump() << " gave " << chain;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kovtan::audio
