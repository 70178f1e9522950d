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

// A part file of one delivery's own beside `target`: "<target>.<six random characters><suffix>", created
// empty and exclusively (mode 0600), so that two jobs delivering to the same path never share a part name and
// never act on each other's files. Throws kovtan::Error when the folder takes no new file.
std::string reserve_part(const std::string& target, const std::string& suffix);

// Moves the finished file `src_file` onto `target` through `part`, which reserve_part made for this
// delivery: the file is renamed onto it (one volume) or copied into it and synced (across volumes, only while
// it is still this delivery's own empty regular file, so nothing swapped in there is ever written through),
// then it is renamed onto the target, so the target holds its old file or the whole new one and a link at
// the target is replaced, never written through. Nothing but the part file is ever removed. On failure the
// part file is gone, `src_file` is kept unless it was already renamed away, and kovtan::Error names the step
// and its reason; a failure of the last rename is a FinalRenameError carrying its errno value.
void deliver_through_reserved(const std::string& src_file, const std::string& part, const std::string& target);

// A second name for the regular file at `target`, "<target>.<random><suffix>" beside it: a hard link, or a
// copy where the file system has none. It keeps the file's bytes while a delivery replaces `target`, so that
// they can be put back (a rename onto `target`). nullopt when no regular file is at `target`. Throws
// kovtan::Error when neither a link nor a copy can be made.
std::optional<std::string> keep_aside(const std::string& target, const std::string& suffix);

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

// The bytes of the regular file at `path` when it holds at most `max_bytes`; nullopt for a file that is
// larger, missing or unreadable, and for anything not a regular file (a pipe is opened without waiting for a
// writer, so it never blocks). With `follow_links` false a link at `path` is refused too. The size is taken
// from the open file before anything is read, so no more than `max_bytes` is ever held.
std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes, bool follow_links);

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
