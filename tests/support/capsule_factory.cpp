#include "support/capsule_factory.h"

#include "capsule/local_render_crypto.h"

namespace kovtan::testing {

namespace crypto = kovtan::local_render_crypto;

namespace {

// Fixed bytes rather than fresh keys, so a failing capsule can be reproduced outside the test.
std::string pattern_bytes(unsigned char first) {
  std::string out(32, '\0');
  for (int i = 0; i < 32; ++i) out[i] = static_cast<char>(first + i);
  return out;
}

}  // namespace

const std::string& test_device_secret_key() {
  static const std::string key = pattern_bytes(0x41);
  return key;
}

const std::string& test_device_public_key() {
  static const std::string key = crypto::public_key_for_secret(test_device_secret_key());
  return key;
}

std::string device_secret_key_b64() { return crypto::b64e(test_device_secret_key()); }

std::string test_device_id() { return crypto::device_id_for_public_key(test_device_public_key()); }

const std::string& test_signing_seed() {
  static const std::string seed = pattern_bytes(0x90);
  return seed;
}

const std::string& test_verify_key() {
  static const std::string key = crypto::verify_key_for_seed(test_signing_seed());
  return key;
}

std::string dev_verify_key_b64() { return crypto::b64e(test_verify_key()); }

Json base_payload(const std::string& kind, const std::string& api_base, const std::string& ticket_id,
                  const std::string& session_token) {
  Json payload = Json::object();
  payload["v"] = crypto::CAPSULE_FORMAT_VERSION;
  payload["device_id"] = test_device_id();
  payload["kind"] = kind;
  payload["api_base"] = api_base;
  payload["ticket_id"] = ticket_id;
  payload["session_token"] = session_token;
  return payload;
}

std::string seal(const Json& payload) {
  return crypto::seal_capsule(payload, test_signing_seed(), test_device_public_key());
}

Json job_request(const Json& payload, const Json& extra) {
  Json request = Json::object();
  request["sealed_capsule"] = seal(payload);
  request["device_secret_key"] = device_secret_key_b64();
  for (const auto& [key, value] : extra.items()) request[key] = value;
  return request;
}

}  // namespace kovtan::testing
