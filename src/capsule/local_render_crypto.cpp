#include "capsule/local_render_crypto.h"

#include <sodium.h>

#include <optional>
#include <stdexcept>

#include "common/digest.h"
#include "common/json_text.h"
#include "common/pycompat.h"

namespace kovtan::local_render_crypto {
namespace {

void ensure_sodium() {
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("libsodium failed to initialise");
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void require_32(std::string_view value, const char* what) {
  if (value.size() != 32) throw std::invalid_argument(std::string(what) + " must be 32 bytes");
}

// Raises a CapsuleError with `message`, keeping the exception being handled as its cause
// (std::rethrow_if_nested reaches it). Only call from inside a catch block.
[[noreturn]] void refuse_with_cause(const char* message) { std::throw_with_nested(CapsuleError(message)); }

int b64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes one group of four characters; "=" may only end the final group, as its last one or two characters.
void decode_group(std::string_view group, bool last, Bytes& out) {
  int d[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    const auto c = static_cast<unsigned char>(group[k]);
    if (c == '=' && last && k >= 2) {
      d[k] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || c == '=') throw std::invalid_argument("misplaced base64 padding");
    if ((d[k] = b64_digit(c)) < 0) throw std::invalid_argument("a character is not a standard base64 digit");
  }
  const unsigned v = (unsigned(d[0]) << 18) | (unsigned(d[1]) << 12) | (unsigned(d[2]) << 6) | unsigned(d[3]);
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
  if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
}

Bytes decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("incorrect base64 padding");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) decode_group(text.substr(i, 4), i + 4 == text.size(), out);
  return out;
}

// The service compares with ==, under which 1, 1.0 and true are all the format version; texts never are.
bool is_format_version(const Json& v) {
  if (v.is_boolean()) return (v.get<bool>() ? 1 : 0) == CAPSULE_FORMAT_VERSION;
  if (v.is_number()) return v.get<double>() == CAPSULE_FORMAT_VERSION;
  return false;
}

Bytes open_sealed_box(const Bytes& sealed, std::string_view device_pk, std::string_view device_sk) {
  if (sealed.size() < crypto_box_SEALBYTES) throw std::invalid_argument("sealed box is shorter than its header");
  Bytes opened(sealed.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(u8(opened), u8(sealed), sealed.size(), u8(device_pk), u8(device_sk)) != 0) {
    throw std::runtime_error("sealed box did not open with this device's key");
  }
  return opened;
}

// The message of `signed_msg` under the first trusted key that verifies it; nullopt when none does. A key of
// the wrong width is a configuration fault, raised when the search reaches it.
std::optional<Bytes> verified_message(const Bytes& signed_msg, const std::vector<Bytes>& trusted_verify_keys) {
  for (const Bytes& key : trusted_verify_keys) {
    require_32(key, "trusted verify key");
    if (signed_msg.size() < crypto_sign_BYTES) continue;  // cannot verify under any key
    Bytes out(signed_msg.size() - crypto_sign_BYTES, '\0');
    unsigned long long out_len = 0;
    if (crypto_sign_open(u8(out), &out_len, u8(signed_msg), signed_msg.size(), u8(key)) == 0) {
      out.resize(out_len);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string b64e(std::string_view raw) {
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(raw), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

Bytes b64d(std::string_view text) {
  try {
    return decode_strict(text);
  } catch (const std::invalid_argument&) {
    refuse_with_cause("malformed base64");
  }
}

std::string device_id_for_public_key(std::string_view public_key) {
  if (public_key.size() != 32) throw CapsuleError("device public key must be 32 bytes");
  return digest::blake2b16_hex(public_key);
}

std::pair<Bytes, Bytes> generate_device_keypair() {
  ensure_sodium();
  Bytes pk(crypto_box_PUBLICKEYBYTES, '\0'), sk(crypto_box_SECRETKEYBYTES, '\0');
  // The secret key is the random draw itself; the public key is its product with the base point.
  if (crypto_box_keypair(u8(pk), u8(sk)) != 0) throw std::runtime_error("device key pair generation failed");
  return {pk, sk};
}

Bytes public_key_for_secret(std::string_view secret_key) {
  ensure_sodium();
  require_32(secret_key, "device secret key");
  Bytes pk(crypto_scalarmult_BYTES, '\0');
  if (crypto_scalarmult_base(u8(pk), u8(secret_key)) != 0) throw std::runtime_error("bad device secret key");
  return pk;
}

std::string canonical_json(const Json& value) { return json::canonical_json(value); }

Bytes verify_key_for_seed(std::string_view signing_seed) {
  ensure_sodium();
  require_32(signing_seed, "signing seed");
  Bytes pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_seed_keypair(u8(pk), u8(sk), u8(signing_seed));
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::string seal_capsule(const Json& payload, std::string_view signing_seed, std::string_view device_public_key) {
  ensure_sodium();
  require_32(signing_seed, "signing seed");
  require_32(device_public_key, "device public key");
  const std::string message = canonical_json(payload);

  Bytes pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_seed_keypair(u8(pk), u8(sk), u8(signing_seed));
  Bytes signed_msg(message.size() + crypto_sign_BYTES, '\0');
  unsigned long long signed_len = 0;
  const int signed_ok = crypto_sign(u8(signed_msg), &signed_len, u8(message), message.size(), u8(sk));
  sodium_memzero(sk.data(), sk.size());
  if (signed_ok != 0) throw std::runtime_error("signing the capsule failed");
  signed_msg.resize(signed_len);

  Bytes sealed(signed_msg.size() + crypto_box_SEALBYTES, '\0');
  // Fails for a low-order point (the shared secret would be zero): not a key a device can hold.
  if (crypto_box_seal(u8(sealed), u8(signed_msg), signed_msg.size(), u8(device_public_key)) != 0) {
    throw std::invalid_argument("device public key is not a usable X25519 key");
  }
  return b64e(sealed);
}

Json open_capsule(std::string_view sealed_b64, std::string_view device_secret_key,
                  const std::vector<Bytes>& trusted_verify_keys) {
  ensure_sodium();
  // The key is checked before the capsule text is looked at.
  if (device_secret_key.size() != crypto_box_SECRETKEYBYTES) throw CapsuleError("capsule was not issued to this device");
  const Bytes device_pk = public_key_for_secret(device_secret_key);

  const Bytes sealed = b64d(sealed_b64);
  Bytes signed_msg;
  try {
    signed_msg = open_sealed_box(sealed, device_pk, device_secret_key);
  } catch (const std::exception&) {
    refuse_with_cause("capsule was not issued to this device");
  }

  const std::optional<Bytes> message = verified_message(signed_msg, trusted_verify_keys);
  if (!message) throw CapsuleError("capsule signature is not from Kovtan");

  Json payload;
  try {
    payload = json::parse_strict(*message);  // strict UTF-8, no byte-order mark
  } catch (const std::invalid_argument&) {
    throw CapsuleError("capsule payload is not valid JSON");
  }
  // Only an object can carry a job: anything else is refused here rather than failing later in a driver
  // without an event.
  if (!payload.is_object()) throw CapsuleError("capsule payload is not valid JSON");

  const Json* v = payload.contains("v") ? &payload["v"] : nullptr;
  if (!v || !is_format_version(*v)) {
    throw CapsuleError("unsupported capsule version " + json_text::quoted_value_text(v ? *v : Json()));
  }

  const std::string device_id = device_id_for_public_key(device_pk);
  const Json* bound = payload.contains("device_id") ? &payload["device_id"] : nullptr;
  if (!bound || !bound->is_string() || bound->get_ref<const std::string&>() != device_id) {
    throw CapsuleError("capsule is bound to a different device");
  }
  return payload;
}

}  // namespace kovtan::local_render_crypto
