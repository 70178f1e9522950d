// Work folders that say who owns them. A job's folder holds a small owner file naming the process (its pid
// and the kernel's start time of that pid, so a reused pid is not taken for the owner); a later job in the
// same parent removes the folders whose owner has gone, which is how a job killed outright is cleaned up.
// A folder whose owner file never came whole (its job was stopped while making it) counts as abandoned once
// it has not changed for ten seconds; one still being made is never removed.
// Thread-safety: free functions.
#pragma once

#include <string>

namespace kovtan::fsutil {

// make_private_dir(parent, prefix), then the owner file for this process inside it. Throws kovtan::Error.
std::string make_owned_work_dir(const std::string& parent, const std::string& prefix);

// Removes the folders directly in `parent` whose names start with `prefix` and whose owner file names a
// process that no longer runs, and those without an owner file that have not changed for ten seconds. Links,
// folders whose owner file cannot be read, and other entries are left alone.
// Returns how many were removed; never throws.
int remove_abandoned_work_dirs(const std::string& parent, const std::string& prefix) noexcept;

}  // namespace kovtan::fsutil
