// The helper's entry: the command word (first argument) and its operand (second) pick one of six modes:
// clicks, window <id>, input <id|0>, desktop <pid>, permissions, version. Anything else prints the usage line
// on standard error and answers 2. Operands that do not read fall back to 0 (observers) or -1 (desktop).
#pragma once

#include <string>
#include <vector>

#include "mac_helper/desktop_server.h"
#include "mac_helper/state.h"

namespace kovtan::mac_helper {

inline const char* const kUsage =
    "usage: kovtan-mac-helper clicks | window <id> | input <id|0> | desktop <pid> | permissions | version";

// args[0] is the program name. Returns the exit status.
int helperMain(State& st, const std::vector<std::string>& args, const LineSource& input, const LineSink& err);

// An unsigned 32-bit decimal with an optional "+", or 0.
uint32_t parseWindowOperand(const std::string& s);
// A signed 32-bit decimal with an optional sign, or -1.
int32_t parsePidOperand(const std::string& s);

}  // namespace kovtan::mac_helper
