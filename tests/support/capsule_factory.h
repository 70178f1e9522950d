// Capsules as the editor's service issues them, for tests: one fixed test device key pair, one fixed test
// signing seed, and the few steps from a payload to a job request line.
// To run the engine on these capsules, put dev_verify_key_b64() in KOVTAN_ENGINE_DEV_VERIFY_KEY (honoured
// only by a build with KOVTAN_RELEASE=OFF). Thread-safety: all functions are safe from any thread.
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::testing {

// The test device: raw 32-byte X25519 keys, the secret in base64 as `keygen` prints it, and its device id.
const std::string& test_device_secret_key();
const std::string& test_device_public_key();
std::string device_secret_key_b64();
std::string test_device_id();

// The test signing seed (the service's side) and its Ed25519 verify key, raw and in base64.
const std::string& test_signing_seed();
const std::string& test_verify_key();
std::string dev_verify_key_b64();

// {v: 1, device_id: the test device, kind, api_base, ticket_id, session_token}; add the job's sections
// (timeline, docs, urls, ...) to the result.
Json base_payload(const std::string& kind, const std::string& api_base, const std::string& ticket_id = "tkt_test",
                  const std::string& session_token = "tok_test");

// Where the service takes the calls of the default test ticket: kTicket + "heartbeat", "fail", ...
inline const std::string kTicket = "/local-render/tkt_test/";

// The payload signed with the test seed and sealed to the test device, in base64.
std::string seal(const Json& payload);

// A JobRequest: {sealed_capsule: seal(payload), device_secret_key: device_secret_key_b64()} followed by
// `extra`'s members (output_path, local_files, ...); a member of `extra` with either name replaces it.
Json job_request(const Json& payload, const Json& extra = Json::object());

}  // namespace kovtan::testing
