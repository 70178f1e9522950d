// The one reader of model files: what it takes, what it refuses and in whose name, and that a job's abort
// ends a read under way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/job_abort.h"
#include "common/models.h"
#include "support/test_paths.h"

namespace kovtan::models {
namespace {
namespace fs = std::filesystem;

class ModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(kovtan::testing::binary_dir()) / "model-file" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    job_abort::clear();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(ModelFile, RegularFilesAreReadWholeAndAnythingElseIsRefusedByName) {
  const std::string bytes = std::string(3 << 20, 'm') + "end";  // more than one piece
  std::ofstream(dir_ / "whole.onnx", std::ios::binary) << bytes;
  fs::create_symlink(dir_ / "whole.onnx", dir_ / "link.onnx");
  EXPECT_EQ(read_model_bytes((dir_ / "whole.onnx").string()), bytes);
  EXPECT_EQ(read_model_bytes((dir_ / "link.onnx").string()), bytes);

  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string says;
    bool missing;
  } cases[] = {
      {"absent.onnx", [](const fs::path&) {}, " is missing", true},
      {"zero.onnx", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       " is not a regular file (a device, a pipe or a socket)", false},
      {"fifo.onnx", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file (a device, a pipe or a socket)", false},
      {"folder.onnx", [](const fs::path& p) { fs::create_directories(p); }, " is a folder, not a model", false},
      // Sparse: 2 GiB on no disk space, refused by its size before a byte is read.
      {"huge.onnx", [](const fs::path& p) { std::ofstream(p).close(); fs::resize_file(p, 2ULL << 30); },
       " holds 2147483648 bytes, more than the 1024 MiB a model may have", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    c.make(path);
    try {
      read_model_bytes(path.string());
      ADD_FAILURE() << "read";
    } catch (const ModelFileError& e) {
      EXPECT_EQ(std::string(e.what()), "the model file " + path.string() + c.says);
      EXPECT_EQ(e.missing(), c.missing);
    }
  }
}

TEST_F(ModelFile, AnAbortedJobEndsTheRead) {
  const fs::path path = dir_ / "model.onnx";
  std::ofstream(path, std::ios::binary) << std::string(2 << 20, 'm');
  auto flag = std::make_shared<std::atomic<bool>>(true);
  job_abort::install(flag);
  try {
    read_model_bytes(path.string());
    ADD_FAILURE() << "read";
  } catch (const ModelFileError& e) {
    EXPECT_EQ(std::string(e.what()), "reading the model file " + path.string() + " was cancelled");
    EXPECT_FALSE(e.missing());
  }
  flag->store(false);
  EXPECT_EQ(read_model_bytes(path.string()).size(), 2u << 20);
}

}  // namespace
}  // namespace kovtan::models
