#include "render/shared_stills.h"

namespace kovtan::timeline_render {

std::string SharedStills::once(const std::vector<std::string>& command, const std::function<std::string()>& make) {
  // The output path is the command's last argument and differs by clip; the rest says what is made.
  const std::vector<std::string> key(command.begin(), command.empty() ? command.end() : command.end() - 1);
  std::promise<std::string> promise;
  std::shared_future<std::string> made;
  bool maker = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, fresh] = made_.try_emplace(key);
    if (fresh) it->second = promise.get_future().share();
    made = it->second;
    maker = fresh;
  }
  if (maker) {
    try {
      promise.set_value(make());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }
  return made.get();
}

}  // namespace kovtan::timeline_render
