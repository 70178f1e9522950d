// Build constants of the engine. RELEASE comes from the build (KOVTAN_RELEASE); test and demo builds turn it
// off so that a development verify key can be trusted through KOVTAN_ENGINE_DEV_VERIFY_KEY.
#pragma once

#include <array>
#include <string_view>

namespace kovtan::build {

inline constexpr std::string_view ENGINE_VERSION = "1.3.0";

// Only an explicit KOVTAN_RELEASE_BUILD=0 makes a development build: a file compiled without the build's
// definition must never be the one that trusts an extra verify key.
#if defined(KOVTAN_RELEASE_BUILD) && !KOVTAN_RELEASE_BUILD
inline constexpr bool RELEASE = false;
#else
inline constexpr bool RELEASE = true;
#endif

// Ed25519 verify keys of the editor's service (standard base64 of 32 bytes): a capsule must be signed by one.
inline constexpr std::array<std::string_view, 1> PINNED_VERIFY_KEYS_B64 = {
    "1tD48q3K9DvgFaYsf8q3lPqwoESQsisIk8vHk/tGuNo=",
};

}  // namespace kovtan::build
