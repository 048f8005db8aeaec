#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#ifdef __APPLE__
#include <sys/attr.h>
#include <sys/clonefile.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tessera/rekordbox/rekordbox.hpp"
#include "base/failure.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/rounding.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;

// The write-ahead log beside a database file: "master.db" -> "master.db-wal".
constexpr const char* kWalSuffix = "-wal";

constexpr std::size_t kCopyBuffer = 1 << 20;

fs::path wal_of(const fs::path& db) {
  fs::path wal = db;
  wal += kWalSuffix;
  return wal;
}

// Access then modification time, as utimensat and futimens take them.
struct FileTimes {
  timespec times[2];
};
FileTimes times_of(const struct stat& st) {
#ifdef __APPLE__
  return {{st.st_atimespec, st.st_mtimespec}};
#else
  return {{st.st_atim, st.st_mtim}};
#endif
}

[[noreturn]] void fail(const std::string& what, const fs::path& source, const fs::path& dest, int error) {
  throw fs::filesystem_error(what, source, dest, std::error_code(error, std::generic_category()));
}

// Closes on every path out, so that a failed copy leaks no descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own error (a delayed write error shows there).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int open_source(const fs::path& source) {
  int fd;
  do {
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies up to `size` bytes from the current offsets within the kernel, which halves the
// time of a large library's snapshot against reading and writing it here. Stops without
// failing at the first refusal or short answer: the caller copies the rest itself and meets
// any real error in its own words.
void kernel_copy(int in, int out, off_t size) {
#ifdef __linux__
  off_t done = 0;
  while (done < size) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
#else
  (void)in;
  (void)out;
  (void)size;
#endif
}

// The ordinary copy: the bytes, then the permission bits and both times with their
// nanoseconds (set last, since writing moves the modification time).
void plain_copy(const fs::path& source, const fs::path& dest) {
  Fd in(open_source(source));
  if (in.get() < 0) fail("cannot open the file to copy", source, dest, errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) fail("cannot examine the file to copy", source, dest, errno);
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) fail("cannot create the copy", source, dest, errno);

  kernel_copy(in.get(), out.get(), st.st_size);
  // What the kernel did not copy, and whatever was added since the file was examined.
  const auto buffer = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read the file to copy", source, dest, errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write the copy", source, dest, errno);
      }
      done += w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) fail("cannot set the copy's permissions", source, dest, errno);
  if (::futimens(out.get(), times_of(st).times) != 0) fail("cannot set the copy's times", source, dest, errno);
  if (const int error = out.close(); error != 0) fail("cannot finish the copy", source, dest, error);
}

// A clone shares the data but is a new file: its bits and times are those of the source,
// as the ordinary copy's are, so callers see one behaviour whichever way was taken.
void copy_attributes(const fs::path& source, const fs::path& dest) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) fail("cannot examine the cloned file", source, dest, errno);
  if (::chmod(dest.c_str(), st.st_mode & 07777) != 0) {
    fail("cannot set the clone's permissions", source, dest, errno);
  }
  if (::utimensat(AT_FDCWD, dest.c_str(), times_of(st).times, 0) != 0) {
    fail("cannot set the clone's times", source, dest, errno);
  }
}

}  // namespace

bool reflink_clone(const fs::path& source, const fs::path& dest) {
#if defined(__linux__) && defined(FICLONE)
  Fd in(open_source(source));
  if (in.get() < 0) return false;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return false;
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return false;
  if (::ioctl(out.get(), FICLONE, in.get()) == 0 && out.close() == 0) return true;
  const int error = errno;
  ::unlink(dest.c_str());
  errno = error;
  return false;
#elif defined(__APPLE__)
  return ::clonefile(source.c_str(), dest.c_str(), 0) == 0;
#else
  (void)source;
  (void)dest;
  errno = ENOTSUP;
  return false;
#endif
}

void clone_file(const fs::path& source, const fs::path& dest) { clone_file(source, dest, reflink_clone); }

void clone_file(const fs::path& source, const fs::path& dest, const CloneOp& clone) {
  // A clone needs a destination that does not exist; the copy replaces it anyway.
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
    // A folder or an unwritable parent: the ordinary copy reports it in its own words.
    plain_copy(source, dest);
    return;
  }
  if (clone(source, dest)) {
    copy_attributes(source, dest);
    return;
  }
  plain_copy(source, dest);
}

fs::path snapshot(const fs::path& path, const fs::path& dest_dir, const FileCopy& copier) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    // The library of this run gets the reason it is missing, whichever feature asks.
    if (path == LOCATION().database) throw RekordboxUnavailable(missing_library_text(LOCATION()));
    throw RekordboxUnavailable("Base Rekordbox introuvable : " + path.string());
  }
  fs::remove_all(dest_dir, ec);  // a folder that is not there, or that resists, is no reason to stop
  const fs::path copy = dest_dir / path.filename();
  const fs::path wal = wal_of(path);
  const auto copy_one = [&copier](const fs::path& from, const fs::path& to) {
    if (copier) {
      copier(from, to);
    } else {
      clone_file(from, to);
    }
  };
  try {
    fs::create_directories(dest_dir);
    // A private copy of the user's library: its folder and files are the owner's alone.
    fs::permissions(dest_dir, fs::perms::owner_all, fs::perm_options::replace);
    copy_one(path, copy);
    base::fsutil::make_private(copy);
    // The database before its log: a log newer than its database still reads consistently.
    if (fs::exists(wal, ec)) {
      copy_one(wal, wal_of(copy));
      base::fsutil::make_private(wal_of(copy));
    }
  } catch (const std::exception& failure) {
    // A part of a copy would fill the disk until the next read, and it is the user's library.
    for (const fs::path& part : {copy, wal_of(copy)}) fs::remove(part, ec);
    if (!base::failure::out_of_space(failure)) throw;
    std::uint64_t needed = fs::file_size(path, ec);
    if (ec) needed = 0;
    if (const auto log = fs::file_size(wal, ec); !ec) needed += log;
    std::throw_with_nested(RekordboxUnavailable(no_room_message(dest_dir, needed, room_in(dest_dir))));
  }
  return copy;
}

std::string size_text(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits{"octets", "Ko", "Mo", "Go"};
  if (bytes < 1024) return std::to_string(bytes) + " octets";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  const double shown = base::round_half_even(value, value < 10.0 ? 1 : 0);
  std::string text = base::jsontext::float_repr(shown);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  std::replace(text.begin(), text.end(), '.', ',');
  return text + " " + std::string(kUnits[unit]);
}

std::string no_room_message(const fs::path& folder, std::uint64_t needed, std::optional<std::uint64_t> available) {
  std::string text = "Le disque est plein : la copie de la bibliothèque rekordbox ne tient pas dans " + folder.string() +
                     " (il lui faut " + size_text(needed);
  if (available) text += ", il reste " + size_text(*available);
  return text + "). Libère de la place sur ce disque puis recommence.";
}

std::optional<std::uint64_t> room_in(const fs::path& folder) noexcept {
  // The nearest folder that exists: the copy's own may not be made yet.
  std::error_code ec;
  fs::path probe = folder;
  while (!probe.empty() && !fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe)
    probe = probe.parent_path();
  struct statvfs info {};
  if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<Signature> db_signature(const fs::path& path) {
  Signature out;
  for (const fs::path& file : {path, wal_of(path)}) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return std::nullopt;
    }
    const timespec mtime = times_of(st).times[1];
    out.emplace_back(static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec,
                     static_cast<std::int64_t>(st.st_size));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Signature> db_signature() { return db_signature(REKORDBOX_DB()); }

std::string signature_text(const std::optional<Signature>& signature) {
  nlohmann::ordered_json value;
  if (signature) {
    value = nlohmann::ordered_json::array();
    for (const auto& [mtime, size] : *signature) value.push_back({mtime, size});
  }
  return base::jsontext::dump(value, base::jsontext::stored_ascii());
}

std::string signature_text(const fs::path& path) { return signature_text(db_signature(path)); }

}  // namespace tessera::rekordbox
