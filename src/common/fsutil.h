// File-system helpers: atomic delivery of outputs (a temporary name beside the target, fsync, rename; a copy
// when the source lives on another volume), private work folders, and the process temp folder a job sets.
// Thread-safety: every function may be called from any thread; the temp folder setting is guarded by a lock
// and never touches the environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

// Removes a file or a folder tree, best effort: entries that cannot be removed are left.
void remove_tree(const std::string& path) noexcept;

// A private folder for one call's temporary files: made by make_private_dir (mode 0700) in `parent`, the
// process temp folder unless given, and removed with everything in it (remove_tree) when the object goes,
// however the scope ends. Move-only; a moved-from object removes nothing. The constructor throws what
// make_private_dir throws.
class ScopedDir {
 public:
  explicit ScopedDir(const std::string& prefix);
  ScopedDir(const std::string& parent, const std::string& prefix);
  ~ScopedDir();
  ScopedDir(ScopedDir&& other) noexcept;
  ScopedDir& operator=(ScopedDir&& other) noexcept;
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// The folder for the process's temporary files: the one given to set_temp_dir, else $TMPDIR when set and
// non-empty, else /tmp. set_temp_dir("") goes back to the default.
std::string temp_dir();
void set_temp_dir(const std::string& path);
// The folder last given to set_temp_dir; empty while the default holds.
std::string temp_dir_setting();

// The path that volume questions about `path` (which need not exist yet) are asked of: the path itself when
// it exists, else its nearest existing ancestor. The walk is by text: a path's parent is the part up to its
// last "/", with trailing slashes then dropped unless it is all slashes (the root), and a bare name's parent
// is "". So an absolute path always ends at an existing folder (the root at the latest), while a relative
// path whose first component is missing ends at "": nothing on it exists. `exists` answers for one path;
// by default a status query that follows links, where a path that cannot be examined does not exist.
std::string volume_probe(const std::string& path,
                         const std::function<bool(const std::string&)>& exists = nullptr);

// Space available to this user on the volume of `path`'s probe (available blocks times fragment size).
// Throws kovtan::Error when nothing on the path exists or the volume cannot be queried.
uint64_t free_bytes(const std::string& path);
// The device of exactly `path` (links followed); nullopt when it cannot be examined.
std::optional<dev_t> device_at(const std::string& path);
// The device of `path`'s probe; nullopt when nothing on the path exists.
std::optional<dev_t> device_of(const std::string& path);

}  // namespace kovtan::fsutil
