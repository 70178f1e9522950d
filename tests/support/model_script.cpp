#include "support/model_script.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/process.h"
#include "support/build_cache.h"

namespace kovtan::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr double kScriptTimeoutS = 120;

}  // namespace

void run_model_script(const std::string& script, const std::vector<std::string>& args, const std::string& made_file,
                      const std::string& output) {
  const std::string work = make_unique_dir(fs::path(output).parent_path().string());
  try {
    std::vector<std::string> command = {kPython, script, work};
    command.insert(command.end(), args.begin(), args.end());
    auto r = process::run(command, kScriptTimeoutS);
    if (r.returncode != 0) {
      throw std::runtime_error(fs::path(script).filename().string() + " could not make '" + made_file + "' (exit " +
                               std::to_string(r.returncode) + "): " + r.err);
    }
    fs::rename(fs::path(work) / made_file, output);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    throw;
  }
  fs::remove_all(work);
}

}  // namespace kovtan::testing
