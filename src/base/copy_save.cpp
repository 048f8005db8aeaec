#include "base/copy_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/secure_random.hpp"

namespace fs = std::filesystem;

namespace base::fsutil {

namespace {

std::atomic<FileOps*> g_save_ops{nullptr};

// The name's extension with its dot ("" for none, a leading dot alone or a trailing dot),
// so that the copy keeps the type that tag libraries read from the name.
std::string extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

// The names of a file's extended attributes (NUL-separated in the system's list).
std::vector<std::string> xattr_names(const fs::path& file) {
  std::vector<std::string> names;
  ssize_t size = ::listxattr(file.c_str(), nullptr, 0);
  if (size <= 0) return names;
  std::string list(static_cast<std::size_t>(size), '\0');
  size = ::listxattr(file.c_str(), list.data(), list.size());
  if (size < 0) throw std::system_error(errno, std::generic_category(), "listxattr " + file.string());
  list.resize(static_cast<std::size_t>(size));
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) names.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// Gives the copy the original's extended attributes (Finder tags, colour labels, where it was
// downloaded from...), which a copy does not carry. Attributes of the system's own
// namespaces may be refused to an unprivileged process; only the user's must come across.
void copy_xattrs(const fs::path& from, const fs::path& to) {
  for (const std::string& name : xattr_names(from)) {
    ssize_t size = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
    std::string value(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) size = ::getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    bool users = name.rfind("user.", 0) == 0;
    if (size < 0) {
      if (users) throw std::system_error(errno, std::generic_category(), "getxattr " + name);
      continue;
    }
    value.resize(static_cast<std::size_t>(size));
    if (::setxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0) != 0 && users)
      throw std::runtime_error("attribut étendu « " + name + " » impossible à conserver (" +
                               std::strerror(errno) + ")");
  }
}

}  // namespace

void save_through_copy(const fs::path& file, const std::function<void(const fs::path& copy)>& change,
                       const std::function<void(const fs::path& copy)>& check) {
  // A link is replaced at its target, so the link itself stays a link.
  std::error_code ec;
  fs::path target = fs::is_symlink(file, ec) ? fs::canonical(file) : file;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), target.string());
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("ce n'est pas un fichier ordinaire : '" + target.string() + "'");
  // The rename needs only the folder's permission; a file the user protected stays as it is.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    int err = errno;
    throw std::runtime_error("fichier protégé en écriture : '" + target.string() + "' (" + std::strerror(err) + ")");
  }

  const std::string name = target.filename().string();
  const fs::path copy =
      target.parent_path() / temporary_name(name, leftovers::own_mark(),
                                            base::secure_random::uuid4_hex().substr(0, kCopyRandomDigits),
                                            extension_of(name));
  FileOps& ops = save_ops();
  try {
    fs::copy_file(target, copy, fs::copy_options::none);
    change(copy);
    if (check) check(copy);
    // Before the owner and mode change: they may take away the write access it needs.
    copy_xattrs(target, copy);
    // Owner first (it may clear the set-id bits), then the permission bits of the original.
    if (::chown(copy.c_str(), st.st_uid, st.st_gid) != 0) {
      // Only a privileged process may give the file away; the copy then stays the caller's.
    }
    ::chmod(copy.c_str(), st.st_mode & 07777);
    ops.sync_file(copy);
    ops.rename(copy, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    throw;
  }
  try {
    ops.sync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  } catch (...) {
    // The new content is in place; only its durability against a power cut is uncertain.
  }
}

int remove_stale_copies(const std::vector<fs::path>& files, const leftovers::World& world) {
  std::map<fs::path, std::set<std::string>> by_folder;
  for (const fs::path& file : files) {
    if (file.filename().empty()) continue;
    by_folder[file.parent_path().empty() ? fs::path(".") : file.parent_path()].insert(file.filename().string());
  }
  int removed = 0;
  for (const auto& [folder, kept_names] : by_folder) {
    // A named reference: clang 14 cannot capture a structured binding.
    const std::set<std::string>& names = kept_names;
    const leftovers::EntryReader copy_of_ours = [&names](const fs::directory_entry& entry)
        -> std::optional<leftovers::Writer> {
      std::error_code ec;
      if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
      const std::string candidate = entry.path().filename().string();
      if (!candidate.starts_with('.')) return std::nullopt;  // the folder's own files, at once
      for (const std::string& name : names) {
        const auto parts = read_temporary_name(candidate, kCopyRandomDigits, extension_of(name));
        if (!parts) continue;
        // The whole name, or its head when the copy's name had to be cut to fit.
        const bool cut = candidate.size() + 4 > kMaxNameBytes && parts->name.size() < name.size() &&
                         name.starts_with(parts->name);
        if (parts->name == name || cut) return parts->writer;
      }
      return std::nullopt;
    };
    removed += leftovers::remove_ended(folder, copy_of_ours, world);
  }
  return removed;
}

FileOps& save_ops() {
  FileOps* ops = g_save_ops.load();
  return ops ? *ops : real_ops();
}

ScopedSaveOps::ScopedSaveOps(FileOps& ops) : previous_(g_save_ops.exchange(&ops)) {}
ScopedSaveOps::~ScopedSaveOps() { g_save_ops.store(previous_); }

}  // namespace base::fsutil
