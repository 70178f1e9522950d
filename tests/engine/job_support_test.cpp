#include "engine/job_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovtan::engine_main {
namespace {

TEST(WithoutLocalPaths, EveryOccurrenceOfEachPathBecomesThisFile) {
  struct Case {
    std::string message;
    std::vector<std::string> paths;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"filesystem error: cannot get file size: No such file or directory [/home/u/talk.mp4]", {"/home/u/talk.mp4"},
       "filesystem error: cannot get file size: No such file or directory [this file]"},
      {"/w/a.mp4 and /w/a.mp4 again, /w/work/x", {"/w/a.mp4", "/w/work"}, "this file and this file again, this file/x"},
      {"nothing to hide", {"", "/w/a.mp4"}, "nothing to hide"},
      {"a path that names itself: this file", {"this file"}, "a path that names itself: this file"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_local_paths(c.message, c.paths), c.want) << c.message;
}

}  // namespace
}  // namespace kovtan::engine_main
