// The capsule format is the service's format, not only ours: capsules travel both ways between the engine
// and an independent writer and reader (PyNaCl with Python's json module, run by the system interpreter),
// and canonical_json writes what Python's json writer writes, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capsule/local_render_crypto.h"
#include "common/fsutil.h"
#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/test_paths.h"

namespace kovtan::local_render_crypto {
namespace {

using testing::base_payload;
using testing::test_device_public_key;
using testing::test_device_secret_key;
using testing::test_signing_seed;
using testing::test_verify_key;

// The system interpreter: Debian's python3-nacl is installed for it, not for whichever python3 is on PATH.
constexpr const char* kPython = "/usr/bin/python3";

class NaclInterop : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsutil::make_private_dir(::testing::TempDir(), "nacl-"); }
  void TearDown() override { fsutil::remove_tree(dir_); }

  std::string write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Runs the service-side script; its standard output, or a test failure with its standard error.
  std::string python(std::vector<std::string> args) {
    args.insert(args.begin(), {kPython, kovtan::testing::source_dir() + "/tests/support/nacl_interop.py"});
    const process::RunResult r = process::run(args, 60);
    EXPECT_EQ(r.returncode, 0) << r.err;
    return r.out;
  }

  std::string dir_;
};

// A payload that exercises every part of the writer: non-ASCII text and keys, escapes, nesting, reals
// that need ".0" or an exponent, and integers at the edges of 64 bits.
Json rich_payload() {
  Json p = base_payload("render", "http://127.0.0.1:8123/api/local");
  p["title"] = "Café — 日本語 😀 \u2028 \x7f";
  p["escapes"] = "q\" b\\ s/ \n\r\t\b\f \x01\x1f";
  p["ключ"] = {{"ü", 1}, {"u", 2}, {"\xee\x80\x80", 3}, {"😀", 4}, {"\xef\xbf\xbf", 5}};
  p["reals"] = Json::array({0.1, 1e-07, 1e16, 100.0, -0.0, 2.5e-300, 1.7976931348623157e308, 123456789.125});
  p["ints"] = Json::array({0, -7, 9007199254740993LL, INT64_MIN, UINT64_MAX});
  p["timeline"] = {{"_id", "tl"}, {"tracks", Json::array({{{"clips", Json::array()}, {"muted", false}}})}};
  p["docs"] = {{"assets", {{"a1", {{"kind", "video"}, {"size_bytes", 1234}, {"local_only", nullptr}}}}}};
  return p;
}

TEST_F(NaclInterop, EngineOpensACapsuleSealedByTheService) {
  const Json payload = rich_payload();
  const std::string sealed = python({"seal", write("payload.json", json::dumps(payload)),
                                     b64e(test_signing_seed()), b64e(test_device_public_key())});
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(b64d(sealed).size(), 112 + canonical_json(payload).size());

  const Json opened = open_capsule(sealed, test_device_secret_key(), {Bytes(32, 'x'), test_verify_key()});
  EXPECT_EQ(canonical_json(opened), canonical_json(payload));
  EXPECT_TRUE(opened["reals"][3].is_number_float()) << "100.0 stays a real";
  EXPECT_EQ(opened["ints"][4].get<uint64_t>(), UINT64_MAX);
}

TEST_F(NaclInterop, ServiceOpensACapsuleSealedByTheEngine) {
  const Json payload = rich_payload();
  const std::string sealed = seal_capsule(payload, test_signing_seed(), test_device_public_key());
  const std::string printed = python({"open", write("sealed.txt", sealed), b64e(test_device_secret_key()),
                                      b64e(test_verify_key())});
  EXPECT_EQ(printed, canonical_json(payload));
}

TEST_F(NaclInterop, CanonicalJsonIsPythonsSortedCompactWriter) {
  const Json values = Json::array({
      nullptr, true, false, 0, 1, -1, 9007199254740993LL, INT64_MIN, UINT64_MAX,
      0.1, 0.2, 1.0 / 3, 1e-07, 1e-05, 0.0001, 1e16, 1e15, 1e22, 100.0, -0.0, 0.0, 5e-324, 2.2250738585072014e-308,
      1.7976931348623157e308, 123456789012345678.0, -1.5e-10, 4.35, 0.30000000000000004,
      "", "plain", "é", "日本語", "😀", "\u2028\u2029", "\x7f", "\x01\x1f", "\"\\/", "\b\f\n\r\t", std::string("a\0b", 3),
      Json::array(), Json::object(), Json::array({1, "a", Json::array({nullptr})}),
      {{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}, {"aa", 5}, {"a\u0001", 6}},
      {{"é", 1}, {"z", 2}, {"\xee\x80\x80", 3}, {"\xef\xbf\xbf", 4}, {"😀", 5}, {"𝄞", 6}},
      {{"outer", {{"z", Json::array({{{"y", 1}, {"x", 2}}})}, {"a", nullptr}}}},
  });
  std::istringstream lines(python({"dumps", write("values.json", json::dumps(values))}));
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, values.size());
    EXPECT_EQ(canonical_json(values[i]), line) << "value " << i;
  }
  EXPECT_EQ(i, values.size());
}

}  // namespace
}  // namespace kovtan::local_render_crypto
