// The engine's front door as the desktop application meets it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "capsule/local_render_crypto.h"
#include "support/engine_runner.h"
#include "support/test_paths.h"

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;
namespace crypto = kovtan::local_render_crypto;

class EngineCli : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = fs::path(kovtan::testing::binary_dir()) / "e2e-models" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(models_);
    fs::create_directories(models_);
  }
  EngineRun run(const std::vector<std::string>& args, EngineRunOptions opts = {}) {
    opts.env["KOVTAN_MODELS_DIR"] = models_.string();
    return run_engine(args, opts);
  }
  fs::path models_;
};

TEST_F(EngineCli, VersionAnswersOneExactLineAndIgnoresFurtherWords) {
  EngineRun r = run({"version", "extra", "words"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"engine_version\": \"1.3.0\", \"release\": false, \"features\": [\"render\", \"track\", "
            "\"solve\"], \"text_layout\": \"raqm\"}\n");
}

TEST_F(EngineCli, VersionListsCutoutAndAnalyzeOnlyWhenAllTheirModelsArePresent) {
  struct Case {
    std::vector<std::string> files;
    std::string features;
  } cases[] = {
      {{"person_segmenter.onnx"}, "[\"render\", \"track\", \"solve\"]"},
      {{"person_segmenter.onnx", "person_detector.onnx"}, "[\"render\", \"track\", \"solve\", \"cutout\"]"},
      {{"speech_en.onnx", "speech_en_tokens.txt"}, "[\"render\", \"track\", \"solve\", \"analyze\"]"},
      {{"person_segmenter.onnx", "person_detector.onnx", "speech_en.onnx", "speech_en_tokens.txt"},
       "[\"render\", \"track\", \"solve\", \"cutout\", \"analyze\"]"},
  };
  for (const auto& c : cases) {
    fs::remove_all(models_);
    fs::create_directories(models_);
    for (const auto& f : c.files) std::ofstream(models_ / f) << "x";
    EngineRun r = run({"version"});
    EXPECT_NE(r.out.find("\"features\": " + c.features + ","), std::string::npos) << r.out;
  }
}

TEST_F(EngineCli, KeygenGivesAFreshX25519PairEachTime) {
  std::string secrets[2];
  for (auto& secret : secrets) {
    EngineRun r = run({"keygen"});
    ASSERT_EQ(r.exit_code, 0);
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);
    const Json& answer = events[0];
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.begin().key(), "public_key");
    const std::string pk_b64 = answer["public_key"], sk_b64 = answer["secret_key"];
    EXPECT_EQ(pk_b64.size(), 44u);
    EXPECT_EQ(sk_b64.size(), 44u);
    const std::string pk = crypto::b64d(pk_b64), sk = crypto::b64d(sk_b64);
    ASSERT_EQ(sk.size(), 32u);
    unsigned char expected[32];
    ASSERT_EQ(crypto_scalarmult_base(expected, reinterpret_cast<const unsigned char*>(sk.data())), 0);
    EXPECT_EQ(pk, std::string(reinterpret_cast<char*>(expected), 32));
    secret = sk;
  }
  EXPECT_NE(secrets[0], secrets[1]);
}

TEST_F(EngineCli, UnknownWordsGetTheUsageLineWithoutReadingStdin) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Version"}, {"render2"}, {""}}) {
    // Standard input stays open and silent: reading it would hang the run into its time limit.
    EngineRunOptions opts;
    opts.timeout_s = 20;
    EngineRun r = run(args, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: kovtan-engine version|keygen|render|cutout|analyze|track\n");
  }
}

TEST_F(EngineCli, JobCommandsRejectAnythingButOneJsonObjectLine) {
  const std::string bad =
      "{\"event\": \"error\", \"code\": \"bad_request\", \"message\": \"expected one JSON line on stdin\"}\n";
  for (const char* command : {"render", "cutout", "analyze", "track"}) {
    for (std::string input :
         {"", "{", "null", "{} {}\n", "{\"a\": \"\xc3\x28\"}\n", "\n", "[{\"output_path\": \"/tmp/x.mp4\"}]\n"}) {
      EngineRunOptions opts;
      opts.stdin_text = input;
      EngineRun r = run({command}, opts);
      EXPECT_EQ(r.exit_code, 1) << command << " " << input;
      EXPECT_EQ(r.out, bad) << command << " " << input;
    }
  }
}

}  // namespace
}  // namespace kovtan::testing
