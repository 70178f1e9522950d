// A helper state over the fake platform with a manual clock, and a way to send one desktop command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "fake_platform.h"
#include "mac_helper/desktop_server.h"
#include "mac_helper/state.h"

namespace kovtan::mac_helper::testing {

struct Rig {
  FakePlatform p;
  std::vector<std::string> out;
  State st{p, [this](const std::string& line) { out.push_back(line); }};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  Rig() {
    set_clock(clock);
    st.startParent = p.parent;
  }
  ~Rig() { set_clock(nullptr); }

  // The reply line of one command line, parsed.
  Json send(const std::string& line) { return json::parse_strict(replyTo(st, line)); }
  std::string sendRaw(const std::string& line) { return replyTo(st, line); }
};

}  // namespace kovtan::mac_helper::testing
