// The test capsule factory produces what the engine accepts: a request whose capsule opens with the
// request's own device key and the development verify key.
#include "support/capsule_factory.h"

#include <gtest/gtest.h>

#include "capsule/local_render_crypto.h"

namespace kovtan::testing {
namespace {

namespace crypto = kovtan::local_render_crypto;

TEST(CapsuleFactory, JobRequestOpensWithItsOwnKeyAndTheDevVerifyKey) {
  Json payload = base_payload("cutout", "http://127.0.0.1:9/api");
  payload["cutout"] = {{"source_asset_id", "a1"}};
  const Json request = job_request(payload, {{"output_dir", "/tmp/out"}});

  EXPECT_EQ(request.dump().substr(0, 18), R"({"sealed_capsule":)") << "the capsule comes first";
  EXPECT_EQ(request["output_dir"], "/tmp/out");
  const Json opened = crypto::open_capsule(request["sealed_capsule"].get<std::string>(),
                                           crypto::b64d(request["device_secret_key"].get<std::string>()),
                                           {crypto::b64d(dev_verify_key_b64())});
  EXPECT_EQ(crypto::canonical_json(opened), crypto::canonical_json(payload));
  EXPECT_EQ(opened["v"], 1);
  EXPECT_EQ(opened["device_id"], test_device_id());
  EXPECT_EQ(opened["kind"], "cutout");
  EXPECT_EQ(opened["api_base"], "http://127.0.0.1:9/api");
  EXPECT_EQ(opened["ticket_id"], "tkt_test");
  EXPECT_EQ(opened["session_token"], "tok_test");
}

TEST(CapsuleFactory, ExtraFieldsReplaceTheDefaults) {
  const Json request = job_request(base_payload("render", "http://x"), {{"sealed_capsule", "broken"}});
  EXPECT_EQ(request["sealed_capsule"], "broken");
  EXPECT_EQ(request["device_secret_key"], device_secret_key_b64());
  EXPECT_EQ(crypto::b64d(device_secret_key_b64()).size(), 32u);
}

}  // namespace
}  // namespace kovtan::testing
