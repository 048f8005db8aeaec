// What the publication (publication.cpp) and the staging folder (staging.cpp) share and no
// caller needs: the file tests that never follow a link, the folder flush, the announcement
// of a change to the tests' seam, and the lock on a stick root. Nothing outside
// src/tessera/usbexport includes this header but the tests that look into it.
// Thread-safety: no state but the lock, which says how it behaves.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tessera/usbexport/usb_writer.hpp"

namespace tessera::usbexport::detail {

// The stick's top folders, in the order they are created.
inline constexpr std::array<std::string_view, 2> kTopFolders{"Contents", "PIONEER"};

enum class Kind { absent, folder, file, other };

// lstat: a link is never followed, and counts as `other`. Throws std::system_error for any
// failure but absence, so that an unreadable stick is never taken for an empty one.
Kind kind_of(const std::filesystem::path& path);
inline bool present(const std::filesystem::path& path) { return kind_of(path) != Kind::absent; }

// Calls the seam's before_change, when there is one: every change a publication, a
// recovery or a staging folder's removal makes on the stick comes after one such call.
inline void before_change(const World& world) {
  if (world.before_change) world.before_change();
}

// Flushes a folder's entries, so that the changes made in it outlive a pulled plug. A file
// system that cannot flush a folder has nothing more to offer. Throws std::system_error.
void flush_folder(const std::filesystem::path& folder);

// A name that stays one entry of the folder it is joined to, in UTF-8: the names a record
// or a staging folder's mark carry are outside input when the stick comes from elsewhere.
bool plain_name(std::string_view name);

// The process id a staging folder's name carries (".quillmarsh-<pid>-<hex>"); none for
// any other name, a removed publication's among them.
std::optional<long> stage_owner(std::string_view name);

// The lock a publication, a recovery and a removal of leftovers hold on the stick root
// while they change it. flock belongs to the open file, so two threads of one process
// exclude each other as two processes do, and the system drops the lock of a holder that
// dies.
class RootLock {
 public:
  // The lock, or none when someone else holds it. A file system without such locks gives
  // an empty lock (the stick is then guarded no more than it was without one). Throws
  // std::system_error when the root cannot be opened.
  static std::optional<RootLock> try_take(const std::filesystem::path& root);
  RootLock(RootLock&& other) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  RootLock& operator=(RootLock&&) = delete;
  ~RootLock();

 private:
  explicit RootLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tessera::usbexport::detail
