// File-system helpers: atomic delivery of outputs (a temporary name beside the target, fsync, rename; a copy
// when the source lives on another volume), private work folders, and the process temp folder a job sets.
// Thread-safety: every function may be called from any thread; the temp folder setting is guarded by a lock
// and never touches the environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace kovtan::fsutil {

// Replaces `target` with `data` so a reader sees the old file or the whole new one, never a part. On any
// failure the temporary file is removed and kovtan::Error names the target and the reason.
void atomic_write(const std::string& target, std::string_view data);

// Moves the finished file `src_file` onto `target` atomically. Across volumes the file is first copied under
// a temporary name beside the target, then renamed and the source removed. On failure nothing is left at
// the temporary name, `src_file` is kept, and kovtan::Error is thrown.
void deliver(const std::string& src_file, const std::string& target);

// Moves the finished file `src_file` onto `target` through the part file `part` (beside the target). Whatever
// holds the part name is removed as a name first (never opened, a link never followed, a folder only when
// empty); then a rename on one volume, or across volumes a part file created exclusively, the bytes copied
// into it and synced. The part file
// is then renamed onto the target, so the target holds its old file or the whole new one, and a link at
// either name is replaced, never written through. On failure nothing is left at the part name, `src_file`
// is kept unless it was already renamed away, and kovtan::Error names the step and its reason; a failure of
// the last rename is a FinalRenameError carrying its errno value.
void deliver_through(const std::string& src_file, const std::string& part, const std::string& target);

class FinalRenameError : public Error {
 public:
  FinalRenameError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Creates `parent` (with its parents) when missing and a fresh folder with mode 0700 inside it whose name
// starts with `prefix`; returns its absolute path. Throws kovtan::Error.
std::string make_private_dir(const std::string& parent, const std::string& prefix);

// Removes a file or a folder tree, best effort: entries that cannot be removed are left.
void remove_tree(const std::string& path) noexcept;

// The folder for the process's temporary files: the one given to set_temp_dir, else $TMPDIR when set and
// non-empty, else /tmp. set_temp_dir("") goes back to the default.
std::string temp_dir();
void set_temp_dir(const std::string& path);
// The folder last given to set_temp_dir; empty while the default holds.
std::string temp_dir_setting();

// Space available to this user on the volume that holds `path` (or its nearest existing ancestor).
// Throws kovtan::Error when the volume cannot be queried.
uint64_t free_bytes(const std::string& path);
// The device of `path`, or of its nearest existing ancestor; nullopt when none can be examined.
std::optional<dev_t> device_of(const std::string& path);

}  // namespace kovtan::fsutil
