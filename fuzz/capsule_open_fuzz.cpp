// The capsule opener with the test device's key. The first byte chooses what the rest is: the payload bytes,
// signed with the test signing seed and sealed to the device (so mutations reach the JSON and `v` /
// `device_id` checks); the signed-message bytes, sealed but not signed by the harness (so they reach the
// signature check); or the base64 text itself (base64 and the sealed box).
#include <sodium.h>

#include "capsule/local_render_crypto.h"
#include "fuzz_input.h"
#include "support/capsule_factory.h"

namespace {

namespace crypto = kovtan::local_render_crypto;
constexpr size_t kMaxInput = 64 * 1024;

std::string signed_with_test_seed(std::string_view message) {
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
  const auto* seed = reinterpret_cast<const unsigned char*>(kovtan::testing::test_signing_seed().data());
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()),
                           seed);
  std::string out(message.size() + crypto_sign_BYTES, '\0');
  unsigned long long n = 0;
  crypto_sign(reinterpret_cast<unsigned char*>(out.data()), &n, reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), reinterpret_cast<const unsigned char*>(sk.data()));
  out.resize(n);
  return out;
}

std::string sealed_to_test_device(std::string_view message) {
  std::string out(message.size() + crypto_box_SEALBYTES, '\0');
  const auto& pk = kovtan::testing::test_device_public_key();
  crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(message.data()),
                  message.size(), reinterpret_cast<const unsigned char*>(pk.data()));
  return crypto::b64e(out);
}

}  // namespace

using kovtan::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  if (sodium_init() < 0) return 0;
  const std::string_view rest = kovtan::fuzz::as_text(data + 1, size - 1);
  std::string sealed;
  switch (data[0] % 3) {
    case 0: sealed = sealed_to_test_device(signed_with_test_seed(rest)); break;
    case 1: sealed = sealed_to_test_device(rest); break;
    default: sealed = std::string(rest); break;
  }
  static const std::vector<crypto::Bytes> trusted = {kovtan::testing::test_verify_key()};
  try {
    const Json payload = crypto::open_capsule(sealed, kovtan::testing::test_device_secret_key(), trusted);
    if (!payload.is_object()) kovtan::fuzz::property_broken("an opened payload is not an object");
  } catch (const kovtan::CapsuleError&) {
  }
  return 0;
}
