// The still frames one overlay pass has made, by the command that makes them: clips that show one picture
// the same way (the same source, fit and alpha) share its one frame file instead of each encoding it again,
// so fifty copies of a logo cost one encode, and the compositors can see they are one picture.
// The first caller of a command runs it; callers of the same command meanwhile wait for it and get its path,
// or its exception. Thread-safety: any number of threads at once; a command runs on its first caller's thread.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kovtan::timeline_render {

class SharedStills {
 public:
  // The path that `make` returns for `command` (its output path left out of the key), made once.
  std::string once(const std::vector<std::string>& command, const std::function<std::string()>& make);

 private:
  std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_future<std::string>> made_;
};

}  // namespace kovtan::timeline_render
