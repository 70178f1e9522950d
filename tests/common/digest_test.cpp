#include "common/digest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fsutil.h"

namespace kovtan::digest {
namespace {

struct Vector {
  Algorithm algorithm;
  std::string input;
  std::string hex;
};

const std::vector<Vector> kVectors = {
    {Algorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {Algorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Algorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {Algorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {Algorithm::Blake2b16, "", "cae66941d9efbd404e4d88758ea67670"},
    {Algorithm::Blake2b16, "abc", "cf4ab791c62b8d2b2109c90275287816"},
};

std::string one_shot_hex(Algorithm a, std::string_view data) {
  switch (a) {
    case Algorithm::Sha256: return sha256_hex(data);
    case Algorithm::Md5: return md5_hex(data);
    case Algorithm::Blake2b16: return blake2b16_hex(data);
  }
  return {};
}

TEST(Digest, KnownVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.hex);
    EXPECT_EQ(one_shot_hex(v.algorithm, v.input), v.hex);
    // Raw bytes are the hex digits' bytes.
    Hasher h(v.algorithm);
    h.update(v.input);
    EXPECT_EQ(h.digest().size(), v.hex.size() / 2);
    EXPECT_EQ(to_hex(h.digest()), v.hex);
  }
}

TEST(Digest, IncrementalUpdatesMatchOneShot) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 131 % 256));
  for (Algorithm a : {Algorithm::Sha256, Algorithm::Md5, Algorithm::Blake2b16}) {
    Hasher h(a);
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 2 + 1)
      h.update(std::string_view(data).substr(at, step));
    EXPECT_EQ(h.hex(), one_shot_hex(a, data));
    EXPECT_EQ(h.hex(), one_shot_hex(a, data)) << "asking twice gives the same answer";
    EXPECT_THROW(h.update("more"), std::logic_error);
  }
}

class DigestFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsutil::make_private_dir(::testing::TempDir(), "digest-"); }
  void TearDown() override { fsutil::remove_tree(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(DigestFile, StreamedFileMatchesInMemoryAroundChunkBoundaries) {
  constexpr size_t kMiB = 1 << 20;
  for (size_t size : {size_t{0}, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB / 2 + 7}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    std::string path = write("f" + std::to_string(size), content);
    EXPECT_EQ(sha256_file_hex(path), sha256_hex(content));
    EXPECT_EQ(md5_file_hex(path), md5_hex(content));
    EXPECT_EQ(file_hex(Algorithm::Blake2b16, path), blake2b16_hex(content));
  }
}

TEST_F(DigestFile, UnreadableFilesRaiseErrorsNamingThePath) {
  for (const std::string& path : {dir_ + "/missing.bin", dir_}) {
    try {
      sha256_file_hex(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kovtan::digest
