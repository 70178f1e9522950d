// The job capsule format, both ends: a payload signed with the service's Ed25519 key (combined form) over
// its canonical JSON, sealed to one device's X25519 public key, carried as standard base64. Also the device
// key pair and id, and the strict base64 codec used for every binary field of a job request.
// Thread-safety: stateless functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace kovtan::local_render_crypto {

using Bytes = std::string;  // raw bytes

inline constexpr int CAPSULE_FORMAT_VERSION = 1;

using kovtan::CapsuleError;

// Standard base64 with padding.
std::string b64e(std::string_view raw);
// Strict standard base64: alphabet characters only, correct padding, nothing after it; otherwise
// CapsuleError "malformed base64", nested over the decoding failure (std::rethrow_if_nested reaches it).
// The empty text decodes to no bytes.
Bytes b64d(std::string_view text);

// 32 lower-case hex digits: unkeyed BLAKE2b with a 16-byte digest of the key. CapsuleError
// "device public key must be 32 bytes" for any other length.
std::string device_id_for_public_key(std::string_view public_key);
// (public key, secret key), 32 bytes each.
std::pair<Bytes, Bytes> generate_device_keypair();
// The X25519 public key of a 32-byte secret key (std::invalid_argument for any other length).
Bytes public_key_for_secret(std::string_view secret_key);

// The exact bytes that are signed: keys sorted by code point, no white space, raw UTF-8. Byte for byte what
// the service's JSON writer produces with sorted keys, compact separators and non-ASCII kept.
std::string canonical_json(const Json& value);

// The service's side: sign canonical_json(payload) and seal it to the device; `payload` is sealed as given
// (the writer puts in `v` and `device_id`). Seeds and keys that are not 32 bytes, and a low-order device
// key, are refused with std::invalid_argument.
std::string seal_capsule(const Json& payload, std::string_view signing_seed, std::string_view device_public_key);
Bytes verify_key_for_seed(std::string_view signing_seed);

// The engine's side: returns the payload, which is always a JSON object. Refusals are CapsuleError with the
// user's sentence, checked in this order: the device key's width, base64, the sealed box, the signature
// (trusted keys tried in order), JSON, `v`, `device_id`. A trusted key of the wrong width is a
// configuration fault and raises std::invalid_argument once the search reaches it.
Json open_capsule(std::string_view sealed_b64, std::string_view device_secret_key,
                  const std::vector<Bytes>& trusted_verify_keys);

}  // namespace kovtan::local_render_crypto
