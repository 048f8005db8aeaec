// Saving a user's file through a checked copy: the file is copied to a hidden sibling, the
// copy is changed and checked, and only then renamed over the original, so that a failed
// save leaves the user's file as it was.
// Called by the tag writers of the domains (tessera/tags) and of the toolkit (Serato's tags
// inside audio files), which rewrite files the user owns.
// Thread-safety: a save keeps no state; two saves of one file at once are not coordinated.
// The operations seam is process-wide: tests swap it while no other save runs.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "base/fsutil.hpp"

namespace base::fsutil {

// Copies `file` to a hidden temporary sibling that keeps the file's extension and names
// this process (temporary_name with a random part of kCopyRandomDigits digits), calls
// `change` on the copy, then `check` (when given) on the changed copy, gives the copy the
// original's owner (when allowed) and permission bits, flushes it and renames it over
// `file` (over a link's target, so the link stays), with the original's extended
// attributes. The modification time is the save's, as after any edit. Refuses (throws
// std::runtime_error, French) a target that is not a regular file or that the process could
// not write itself (effective ids), though the folder would allow the rename. Any failure
// (copying, change, check, rename) removes the copy, leaves `file` untouched and is
// rethrown as it came. Needs write access to the file's folder. A process that dies during
// the save leaves the copy to remove_stale_copies.
inline constexpr std::size_t kCopyRandomDigits = 12;
void save_through_copy(const std::filesystem::path& file,
                       const std::function<void(const std::filesystem::path& copy)>& change,
                       const std::function<void(const std::filesystem::path& copy)>& check = {});

// Removes the hidden copies of each of `files` (in the file's folder, which is listed once
// for all its files) that a save left behind when its process died, once that process has
// ended (base::leftovers::ended): the copy of a save still running stays. A file need not
// exist any more. Returns the number removed; never throws.
int remove_stale_copies(const std::vector<std::filesystem::path>& files,
                        const leftovers::World& world = leftovers::real_world());

// The file operations of the saves through a copy (and of the tag writers' journal): the
// system's, unless a test has put others in place with ScopedSaveOps.
FileOps& save_ops();

// Puts `ops` in place of the saves' file operations for its lifetime (tests that make a
// flush or a rename fail); the previous ones come back when it ends.
class ScopedSaveOps {
 public:
  explicit ScopedSaveOps(FileOps& ops);
  ~ScopedSaveOps();
  ScopedSaveOps(const ScopedSaveOps&) = delete;
  ScopedSaveOps& operator=(const ScopedSaveOps&) = delete;

 private:
  FileOps* previous_;
};

}  // namespace base::fsutil
