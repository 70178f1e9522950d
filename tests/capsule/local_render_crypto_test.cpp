// The capsule format end to end with real libsodium: strict base64, device ids and keys against published
// vectors, canonical JSON bytes, and every refusal of open_capsule with its exact sentence and order.
#include "capsule/local_render_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/digest.h"

namespace kovtan::local_render_crypto {
namespace {

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes seed_of(char fill) { return Bytes(32, fill); }

const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }
unsigned char* u8(Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }

// Seals raw plaintext, unsigned; also yields a "signed message" shorter than a signature.
std::string seal_plain(const Bytes& plaintext, const Bytes& device_pk) {
  Bytes sealed(plaintext.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(u8(sealed), u8(plaintext), plaintext.size(), u8(device_pk));
  return b64e(sealed);
}

// Signs and seals arbitrary bytes, so that tests can put messages into a capsule that seal_capsule would
// never write (invalid JSON, bad UTF-8, a byte-order mark).
std::string seal_message(const Bytes& message, const Bytes& seed, const Bytes& device_pk) {
  Bytes pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_seed_keypair(u8(pk), u8(sk), u8(seed));
  Bytes signed_msg(message.size() + crypto_sign_BYTES, '\0');
  unsigned long long n = 0;
  crypto_sign(u8(signed_msg), &n, u8(message), message.size(), u8(sk));
  signed_msg.resize(n);
  return seal_plain(signed_msg, device_pk);
}

std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

template <typename Fn>
std::string capsule_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const CapsuleError& e) {
    return e.what();
  }
  return "(no CapsuleError)";
}

bool has_nested_cause(const std::exception& e) { return dynamic_cast<const std::nested_exception*>(&e) != nullptr; }

// ---- base64 ----

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(b64e(raw), text);
    EXPECT_EQ(b64d(text), raw) << text;
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(b64d(b64e(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64, StrictDecodingRefusesEverythingButPaddedStandardDigits) {
  const std::vector<std::string> malformed = {
      "Zm9v\n",     "Zm9v ",       " Zm9v",      "Zm\n9v",    "Zm9v\r\n",  "Zm9vYg",  "Zm9vYg=",
      "Zm9vYg===",  "Zg==Zg==",    "Zg==\n",     "Z===",      "Zg=a",      "====",    "Zm-_",
      "Zm_v",       "Zm9\xc3\xa9", std::string("Zm9\0", 4), "Zm9vY"};
  for (const std::string& text : malformed) {
    SCOPED_TRACE(text);
    try {
      b64d(text);
      ADD_FAILURE() << "decoded";
    } catch (const CapsuleError& e) {
      EXPECT_STREQ(e.what(), "malformed base64");
      EXPECT_TRUE(has_nested_cause(e)) << "the decoding failure is kept as the cause";
    }
  }
}

// ---- keys and device ids ----

TEST(DeviceId, IsTheSixteenByteBlake2bOfTheKey) {
  EXPECT_EQ(device_id_for_public_key(Bytes(32, '\0')), "ff0f22492f44bac4c4b30ae58d0e8daa");
  const auto [pk, sk] = generate_device_keypair();
  EXPECT_TRUE(std::regex_match(device_id_for_public_key(pk), std::regex("[0-9a-f]{32}")));
  for (size_t n : {0, 31, 33, 64}) {
    EXPECT_EQ(capsule_error_of([&] { device_id_for_public_key(Bytes(n, 'k')); }),
              "device public key must be 32 bytes");
  }
}

TEST(DeviceKeys, PublicKeyIsTheX25519BasePointProduct) {
  // RFC 7748, section 6.1 (Alice).
  EXPECT_EQ(digest::to_hex(public_key_for_secret(
                from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto [pk, sk] = generate_device_keypair();
  ASSERT_EQ(pk.size(), 32u);
  ASSERT_EQ(sk.size(), 32u);
  EXPECT_EQ(public_key_for_secret(sk), pk);
  EXPECT_NE(generate_device_keypair().second, sk) << "every key pair is freshly drawn";
}

TEST(SigningKeys, VerifyKeyIsTheEd25519PublicKeyOfTheSeed) {
  // RFC 8032, section 7.1, test 1.
  EXPECT_EQ(digest::to_hex(verify_key_for_seed(
                from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(SealCapsule, RefusesKeysOfTheWrongSizeWithAGeneralError) {
  const Bytes pk = generate_device_keypair().first;
  const Json payload = {{"v", 1}};
  const std::vector<std::function<void()>> calls = {
      [&] { seal_capsule(payload, Bytes(31, 's'), pk); },
      [&] { seal_capsule(payload, Bytes(33, 's'), pk); },
      [&] { seal_capsule(payload, seed_of('s'), pk.substr(0, 31)); },
      [&] { seal_capsule(payload, seed_of('s'), pk + "x"); },
      [&] { seal_capsule(payload, seed_of('s'), Bytes(32, '\0')); },  // low-order point: no shared secret
      [&] { verify_key_for_seed(Bytes(31, 's')); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      calls[i]();
      ADD_FAILURE() << "accepted";
    } catch (const CapsuleError&) {
      ADD_FAILURE() << "a CapsuleError would be reported as a bad capsule";
    } catch (const std::invalid_argument&) {
    }
  }
}

// ---- canonical JSON ----

TEST(CanonicalJson, WritesTheSignedBytes) {
  struct Case {
    Json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"b": 1, "a": "é"})"), "{\"a\":\"\xc3\xa9\",\"b\":1}"},
      {Json::parse(R"({"z": {"y": [1, {"d": null, "c": true}], "x": false}, "a": []})"),
       R"({"a":[],"z":{"x":false,"y":[1,{"c":true,"d":null}]}})"},
      {Json::object(), "{}"},
      {Json("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f"), R"("q\"b\\s/\n\r\t\b\f\u0001\u001f)" "\x7f\""},
      {Json("\xe2\x80\xa8\xf0\x9f\x98\x80"), "\"\xe2\x80\xa8\xf0\x9f\x98\x80\""},  // U+2028 and an emoji, raw
      {Json::parse(R"([0.1, 1e-07, 1e16, 100.0, -0.0, 1e15, 5e-324, 2.5, 0.0001, 0.00001])"),
       "[0.1,1e-07,1e+16,100.0,-0.0,1000000000000000.0,5e-324,2.5,0.0001,1e-05]"},
      {Json::parse(R"([0, -7, 18446744073709551615, -9223372036854775808])"),
       "[0,-7,18446744073709551615,-9223372036854775808]"},
      // Code point order, not UTF-16 order: U+E000 < U+FFFF < U+1F600; "a" < "a\u0000" < "aa" < "é".
      {Json::parse(R"({"😀": 1, "\uffff": 2, "\ue000": 3, "aa": 4, "a\u0000": 5, "a": 6, "é": 7, "B": 8})"),
       "{\"B\":8,\"a\":6,\"a\\u0000\":5,\"aa\":4,\"\xc3\xa9\":7,\"\xee\x80\x80\":3,\"\xef\xbf\xbf\":2,"
       "\"\xf0\x9f\x98\x80\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.value), c.text);
}

// ---- open_capsule ----

class OpenCapsule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(device_pk_, device_sk_) = generate_device_keypair();
    std::tie(other_pk_, other_sk_) = generate_device_keypair();
    trusted_ = {verify_key_for_seed(seed_of('A')), verify_key_for_seed(seed_of('B'))};
  }

  Json payload() const {
    return {{"v", 1},         {"device_id", device_id_for_public_key(device_pk_)},
            {"kind", "render"}, {"api_base", "https://api.example/v1"},
            {"ticket_id", "t1"}, {"session_token", "s1"},
            {"timeline", {{"_id", "tl"}, {"tracks", Json::array()}}}};
  }

  Json open(const std::string& sealed) const { return open_capsule(sealed, device_sk_, trusted_); }

  Bytes device_pk_, device_sk_, other_pk_, other_sk_;
  std::vector<Bytes> trusted_;
};

TEST_F(OpenCapsule, RoundTripReturnsThePayloadWhole) {
  Json p = payload();
  p["title"] = "Café — 日本語";
  p["extra"] = {{"z", 0.1}, {"a", 100.0}};
  const std::string sealed = seal_capsule(p, seed_of('A'), device_pk_);
  EXPECT_EQ(b64d(sealed).size(), 112 + canonical_json(p).size());
  EXPECT_NE(seal_capsule(p, seed_of('A'), device_pk_), sealed) << "each seal draws a fresh ephemeral key";

  const Json opened = open(sealed);
  EXPECT_EQ(canonical_json(opened), canonical_json(p));
  EXPECT_EQ(opened["v"], 1);
  EXPECT_EQ(opened["device_id"], p["device_id"]);
  EXPECT_TRUE(opened["extra"]["a"].is_number_float()) << "100.0 stays a real";
}

TEST_F(OpenCapsule, AnyTrustedKeyInTheListOpens) {
  Json p = payload();
  EXPECT_EQ(open(seal_capsule(p, seed_of('B'), device_pk_))["kind"], "render") << "the second of two keys";
  // The format version as the service compares it: 1.0 equals 1.
  p["v"] = 1.0;
  EXPECT_EQ(open(seal_capsule(p, seed_of('A'), device_pk_))["v"], 1.0);
}

TEST_F(OpenCapsule, RefusesWithTheFirstFailingStepsSentence) {
  const Json good = payload();
  const std::string sealed = seal_capsule(good, seed_of('A'), device_pk_);
  // A capsule whose base64 text carries padding, to take it away.
  Json padded = good;
  while (b64d(seal_capsule(padded, seed_of('A'), device_pk_)).size() % 3 == 0) padded["pad"] = padded.value("pad", "") + "x";
  const std::string with_padding = seal_capsule(padded, seed_of('A'), device_pk_);
  std::string damaged = b64d(sealed);
  damaged[damaged.size() / 2] ^= 0x01;
  const auto with = [&](const char* key, Json value) {
    Json p = good;
    if (value.is_discarded()) p.erase(key); else p[key] = std::move(value);
    return seal_capsule(p, seed_of('A'), device_pk_);
  };
  const auto message = [&](const std::string& text) { return seal_message(text, seed_of('A'), device_pk_); };
  const Json drop = Json::value_t::discarded;
  const std::string not_issued = "capsule was not issued to this device";
  const std::string not_kovtan = "capsule signature is not from Kovtan";
  const std::string not_json = "capsule payload is not valid JSON";
  const std::string other_device = "capsule is bound to a different device";

  struct Case {
    const char* name;
    std::string sealed;
    Bytes secret;
    std::vector<Bytes> trusted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sealed to another device", seal_capsule(good, seed_of('A'), other_pk_), device_sk_, trusted_, not_issued},
      {"31-byte key, text not base64", "not base64!", device_sk_.substr(0, 31), trusted_, not_issued},
      {"33-byte key, text not base64", "not base64!", device_sk_ + "x", trusted_, not_issued},
      {"line break", sealed.substr(0, 40) + "\n" + sealed.substr(40), device_sk_, trusted_, "malformed base64"},
      {"trailing space", sealed + " ", device_sk_, trusted_, "malformed base64"},
      {"padding removed", with_padding.substr(0, with_padding.find('=')), device_sk_, trusted_, "malformed base64"},
      {"url-safe digits", with_padding.substr(0, 8) + "-_" + with_padding.substr(10), device_sk_, trusted_,
       "malformed base64"},
      {"damaged box", b64e(damaged), device_sk_, trusted_, not_issued},
      {"47 bytes", b64e(Bytes(47, 'x')), device_sk_, trusted_, not_issued},
      {"empty text", "", device_sk_, trusted_, not_issued},
      {"untrusted signer", seal_capsule(good, seed_of('C'), device_pk_), device_sk_, trusted_, not_kovtan},
      {"empty trusted list", sealed, device_sk_, {}, not_kovtan},
      {"signed message shorter than a signature", seal_plain(Bytes(10, 's'), device_pk_), device_sk_, trusted_,
       not_kovtan},
      {"not JSON", message("{\"v\": 1,"), device_sk_, trusted_, not_json},
      {"invalid UTF-8 in a text", message("{\"v\":1,\"t\":\"\xff\"}"), device_sk_, trusted_, not_json},
      {"overlong UTF-8", message("{\"v\":1,\"t\":\"\xc0\xaf\"}"), device_sk_, trusted_, not_json},
      {"UTF-8 surrogate", message("{\"v\":1,\"t\":\"\xed\xa0\x80\"}"), device_sk_, trusted_, not_json},
      {"byte-order mark", message("\xef\xbb\xbf" + canonical_json(good)), device_sk_, trusted_, not_json},
      {"empty message", message(""), device_sk_, trusted_, not_json},
      {"array payload", message("[1, 2]"), device_sk_, trusted_, not_json},
      {"text payload", message("\"render\""), device_sk_, trusted_, not_json},
      {"number payload", message("1"), device_sk_, trusted_, not_json},
      {"null payload", message("null"), device_sk_, trusted_, not_json},
      {"no v", with("v", drop), device_sk_, trusted_, "unsupported capsule version None"},
      {"v null", with("v", nullptr), device_sk_, trusted_, "unsupported capsule version None"},
      {"v 2", with("v", 2), device_sk_, trusted_, "unsupported capsule version 2"},
      {"v text 1", with("v", "1"), device_sk_, trusted_, "unsupported capsule version '1'"},
      {"v 2.0", with("v", 2.0), device_sk_, trusted_, "unsupported capsule version 2.0"},
      {"v false", with("v", false), device_sk_, trusted_, "unsupported capsule version False"},
      {"v list", with("v", Json::parse(R"([1, "a", null])")), device_sk_, trusted_,
       "unsupported capsule version [1, 'a', None]"},
      {"device id in upper case", with("device_id", upper_ascii(device_id_for_public_key(device_pk_))), device_sk_,
       trusted_, other_device},
      {"no device id", with("device_id", drop), device_sk_, trusted_, other_device},
      {"another device's id", with("device_id", device_id_for_public_key(other_pk_)), device_sk_, trusted_,
       other_device},
      {"device id not text", with("device_id", 5), device_sk_, trusted_, other_device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capsule_error_of([&] { open_capsule(c.sealed, c.secret, c.trusted); }), c.error);
  }
}

TEST_F(OpenCapsule, VersionIsCheckedBeforeTheDeviceBinding) {
  Json p = payload();
  p["v"] = 2;
  p["device_id"] = device_id_for_public_key(other_pk_);
  EXPECT_EQ(capsule_error_of([&] { open(seal_capsule(p, seed_of('A'), device_pk_)); }),
            "unsupported capsule version 2");
}

TEST_F(OpenCapsule, KeepsTheBoxFailureAsTheCause) {
  try {
    open(seal_capsule(payload(), seed_of('A'), other_pk_));
    FAIL() << "opened";
  } catch (const CapsuleError& e) {
    EXPECT_TRUE(has_nested_cause(e));
  }
}

TEST_F(OpenCapsule, TrustedKeyOfTheWrongSizeIsAConfigurationFaultOnceReached) {
  const std::string sealed_b = seal_capsule(payload(), seed_of('B'), device_pk_);
  const Bytes short_key(31, 'k');
  // The search ends at the first key that verifies, before the bad one.
  EXPECT_EQ(open_capsule(sealed_b, device_sk_, {trusted_[1], short_key})["kind"], "render");

  const std::vector<std::pair<std::string, std::vector<Bytes>>> reached = {
      {sealed_b, {trusted_[0], short_key, trusted_[1]}},
      {sealed_b, {Bytes(33, 'k')}},
      {seal_plain("short", device_pk_), {trusted_[0], short_key}},  // nothing verifies: every key is reached
  };
  for (const auto& [sealed, keys] : reached) {
    try {
      open_capsule(sealed, device_sk_, keys);
      ADD_FAILURE() << "opened";
    } catch (const CapsuleError& e) {
      ADD_FAILURE() << "reported as a capsule fault: " << e.what();
    } catch (const std::invalid_argument&) {
    }
  }
}

}  // namespace
}  // namespace kovtan::local_render_crypto
