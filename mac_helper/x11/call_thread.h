// A thread that carries out calls one at a time for a caller that may stop waiting: `call` hands a function
// over and waits for its result, but gives up (answers nothing) when its time is up or the process is asked
// to stop (`stop` answers true). The thread is then still inside that call; a later call waits for it to
// come out (within the later call's own time) before handing its function over. Used for a library whose
// calls can wait on another application for many seconds and must all come from one thread.
// Thread-safety: `call` and `busy` from one thread, the owner's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace kovtan::mac_helper::x11 {

class CallThread {
 public:
  explicit CallThread(std::function<bool()> stop);
  // Ends the thread when it is idle; one still inside a call is left running (to the process's end).
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // `until_s`: seconds on kovtan::clock()'s monotonic clock; nullopt waits until the call ends or a stop.
  // `f` must own what it uses (copies): once given up on, it runs on while its caller has moved on.
  template <typename T>
  std::optional<T> call(std::function<T()> f, std::optional<double> until_s = std::nullopt) {
    auto out = std::make_shared<std::optional<T>>();
    if (!run([out, f = std::move(f)] { *out = f(); }, until_s)) return std::nullopt;
    return std::move(*out);
  }
  // True while a call given up on is still running.
  bool busy() const;
  std::thread::id id() const { return thread_.get_id(); }

 private:
  struct Shared;
  bool run(std::function<void()> f, std::optional<double> until_s);

  std::shared_ptr<Shared> shared_;
  std::function<bool()> stop_;
  std::thread thread_;
};

}  // namespace kovtan::mac_helper::x11
