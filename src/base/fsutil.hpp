// File operations that must survive a crash: a file the system owns is replaced by one
// rename of a complete temporary sibling, so a reader sees the old or the new content,
// never a mix. The operations go through a small seam so that tests can make a write,
// a flush or a rename fail.
// Thread-safety: functions hold no state; concurrent writers of one file are not ordered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/leftovers.hpp"

namespace base::fsutil {

// The operations atomic replacement relies on. The default forwards to the system.
struct FileOps {
  virtual ~FileOps() = default;
  // Writes all of `data` to a new file (mode 0644 before umask); throws std::system_error.
  virtual void write_new(const std::filesystem::path& path, std::string_view data);
  // Flushes the file's data to the disk.
  virtual void sync_file(const std::filesystem::path& path);
  // Flushes a folder's entries to the disk (a rename inside it becomes durable).
  virtual void sync_dir(const std::filesystem::path& dir);
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual void remove(const std::filesystem::path& path) noexcept;
};
FileOps& real_ops();

struct AtomicOptions {
  bool durable = true;            // flush the file before and the folder after the rename
  bool create_parents = true;     // create missing parent folders
  bool remove_temp_on_failure = true;
};

// Replaces `target` with `data`: writes a temporary sibling (".<name>.<mark>.<random>.tmp",
// the mark naming this process: see temporary_name), flushes it, renames it over the
// target, flushes the folder. A failure before the rename removes the temporary file,
// leaves the target as it was and is rethrown; a failure to flush the folder after the
// rename is rethrown with the new content already in place. A process that dies before the
// rename leaves the temporary to remove_stale_temporaries.
void write_atomically(const std::filesystem::path& target, std::string_view data,
                      const AtomicOptions& options = {}, FileOps& ops = real_ops());

// The longest file name the system takes (one path component, in bytes).
inline constexpr std::size_t kMaxNameBytes = 255;
// The random part and the ending of write_atomically's temporary names.
inline constexpr std::size_t kAtomicRandomDigits = 8;
inline constexpr std::string_view kAtomicEnding = ".tmp";

// The name of a temporary sibling of the file `name`: "." + `name` + "." + `mark` (its
// writer, base::leftovers::mark) + "." + `random` + `ending`, hidden and never taken for
// the file itself. `name` is cut at a character boundary (never to nothing) when the whole
// would not fit in kMaxNameBytes.
std::string temporary_name(std::string_view name, std::string_view mark, std::string_view random,
                           std::string_view ending);
// The parts of a name that temporary_name made with `random_digits` lower-case hexadecimal
// digits and `ending`: the file's name (perhaps cut) and the writer. None for any other name.
struct TemporaryName {
  std::string name;
  leftovers::Writer writer;
};
std::optional<TemporaryName> read_temporary_name(std::string_view entry, std::size_t random_digits,
                                                 std::string_view ending);

// Removes, in `folder` and every folder below it (links are not followed), the regular
// files that write_atomically left behind when its writer died before its rename, once
// that writer has ended (base::leftovers::ended): those of a running writer stay. Called
// at start over the data folder. Returns the number removed; never throws.
int remove_stale_temporaries(const std::filesystem::path& folder,
                             const leftovers::World& world = leftovers::real_world());

// Reads a whole file as bytes; throws std::system_error (with the path) when it cannot.
std::string read_file(const std::filesystem::path& path);
// The file's bytes, or none when nothing exists there. Throws what read_file throws.
std::optional<std::string> read_optional(const std::filesystem::path& path);

// Renames `from` to `to` unless something already lies at `to`: true when renamed, false
// when the name is taken (nothing changes then). Throws std::system_error for any other
// failure, another volume included.
bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a damaged file the system owns out of the way so that a new one can be written
// without losing what the user had: renamed to "<name>.<tag>-<seconds>" in its folder,
// with "-2", "-3"... added when that name is taken (two damaged files within one second
// never overwrite each other). Returns the new path, or none when nothing was there.
// Throws std::system_error when the file exists but cannot be renamed.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file,
                                               std::string_view tag = "abime");

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, read in blocks (a
// library file is never held whole). Throws std::system_error when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// A fresh private folder (mode 0700) named after `prefix` in scratch_root(), removed with
// its content by the destructor, whatever the way out. It holds a lock on itself for its
// life, so that remove_stale_scratch never takes it for a leftover. Throws
// std::system_error when the folder cannot be made.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// The data folder's own temporary place, where every ScratchDir lies: base::paths::
// app_support_dir() / "tmp". Private copies of the user's library never go to the shared
// system folder. Computed from the environment at each call; nothing is created.
std::filesystem::path scratch_root();

// Removes, from scratch_root(), every folder that no live ScratchDir of any process holds:
// the leftovers of a run that crashed (the lock of a killed process goes with it). Called
// at start and before each private copy the toolkit makes of master.db. Returns the number
// removed; never throws (a folder that cannot be removed is left for the next run).
int remove_stale_scratch();

// Limits `path` to its owner (0600 for a file): the copies of the user's library that
// scratch folders hold. Throws std::filesystem::filesystem_error.
void make_private(const std::filesystem::path& path);

// An exclusive lock between processes: flock(LOCK_EX) on `lock_path` (created with `mode`,
// its folder too), waited for, held for the object's life. Threads of one process need a
// mutex of their own as well. Throws std::system_error when the file cannot be opened or
// locked.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_path, unsigned mode = 0600);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// True when `path` names a regular file / a folder (symbolic links followed); false on
// any error, so that a probe of a missing or unreadable place never throws.
bool is_file(const std::filesystem::path& path) noexcept;
bool is_folder(const std::filesystem::path& path) noexcept;

// The folder that holds `path` as it is spelled: its parent, or "." for a bare name.
std::filesystem::path parent_folder(const std::filesystem::path& path);

// `path` made absolute against the current folder, its symbolic links resolved and its
// dot components collapsed; parts that do not exist are kept as written. Never throws:
// where the links cannot be resolved (a loop) it gives the absolute path lexically
// normalised.
std::filesystem::path real_path(const std::filesystem::path& path) noexcept;

// True when `child`, once its symbolic links are resolved, lies inside `root` (also
// resolved). Both need not exist; missing parts are taken lexically.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& child);

}  // namespace base::fsutil
