/*
 * Replaces, reads, hashes, locks and sweeps files, mostly through POSIX calls whose failures
 * become std::system_error built from errno. An atomic write goes through FileOps: a new sibling
 * is written, flushed and renamed over the target, then the folder is flushed. The sibling's name
 * carries its writer's mark, which the sweep of stale temporaries parses back to leave a running
 * writer's files alone. Scratch folders rely on flock instead: each holds a lock on itself, and a
 * lock file in their root keeps creation and sweeping apart.
 */
#include "base/fsutil.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <vector>

#include <openssl/evp.h>

#include <memory>

#include "base/paths.hpp"
#include "base/secure_random.hpp"

namespace base::fsutil {
namespace {

// Must directly follow the failed call: the code comes from errno, which a later call may
// overwrite.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Sole owner of a descriptor, closed on scope exit, so that a throw leaks nothing. A negative
// value means none, which is also what a moved-from object holds.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void FileOps::write_new(const std::filesystem::path& path, std::string_view data) {
  // O_EXCL refuses a name that already exists, so another writer's file is never overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) fail("cannot create", path);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next call passes the
    // remaining 6.
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can report a delayed write error, which the destructor would
  // drop. release gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) fail("cannot close", path);
}

void FileOps::sync_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("cannot flush", path);
}

void FileOps::sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("cannot flush", dir);
}

void FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename " + from.string() + " to", to);
}

// The result of unlink is ignored: write_atomically calls this while another error is on its way
// out, and that error must stay the one reported.
void FileOps::remove(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

FileOps& real_ops() {
  static FileOps ops;
  return ops;
}

void write_atomically(const std::filesystem::path& target, std::string_view data,
                      const AtomicOptions& options, FileOps& ops) {
  // A bare name has an empty parent path, which could not be opened for the flush, so the current
  // folder stands in for it.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (options.create_parents) std::filesystem::create_directories(dir);
  // Appended piece by piece: GCC 12 at -O3 takes the chained operator+ for an overlapping
  // copy (-Wrestrict) and stops the build.
  const auto tmp = dir / temporary_name(target.filename().string(), leftovers::own_mark(),
                                        base::secure_random::uuid4_hex().substr(0, kAtomicRandomDigits), kAtomicEnding);
  try {
    ops.write_new(tmp, data);
    // Flushed before the rename: otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (options.durable) ops.sync_file(tmp);
    ops.rename(tmp, target);
  } catch (...) {
    if (options.remove_temp_on_failure) ops.remove(tmp);
    throw;
  }
  // Outside the try, since after the rename there is no temporary left to remove.
  if (options.durable) ops.sync_dir(dir);
}

namespace {

bool lower_hex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The length of the longest head of `text` of at most `limit` bytes that ends on a
// character boundary (before a lead byte of UTF-8, or at the end).
std::size_t character_head(std::string_view text, std::size_t limit) {
  // Also keeps text[cut] below within range.
  if (limit >= text.size()) return text.size();
  // Backs off over continuation bytes: for a two-byte character and a limit of 1, text[1] is a
  // continuation byte, so the cut falls to 0.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string temporary_name(std::string_view name, std::string_view mark, std::string_view random,
                           std::string_view ending) {
  // With 8 random digits, ".tmp" and a mark of 20 bytes, fixed is 35 and the name may keep 220
  // bytes. When the fixed parts alone reach the limit the budget is 0, which avoids an unsigned
  // wrap-around.
  const std::size_t fixed = 3 + mark.size() + random.size() + ending.size();  // the three dots
  std::size_t keep = character_head(name, fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0);
  // Never nothing: the first character whole, though the name is then too long to make.
  if (keep == 0 && !name.empty()) {
    keep = 1;
    while (keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) ++keep;
  }
  std::string out = ".";
  out.append(name.substr(0, keep));
  out += '.';
  out.append(mark);
  out += '.';
  out.append(random);
  out.append(ending);
  return out;
}

// Parses from the right, because the file's own name may hold dots: the ending, the random digits,
// the mark, then whatever is left. ".a.b.M.0123abcd.tmp" gives the name "a.b" if parse_mark
// accepts "M". The mark itself must hold no dot, or the split would fall inside it.
std::optional<TemporaryName> read_temporary_name(std::string_view entry, std::size_t random_digits,
                                                 std::string_view ending) {
  // The size test keeps the leading dot and the ending from overlapping: the entry ".tmp" has 4
  // bytes where at least 5 are needed.
  if (entry.size() < 1 + ending.size() || entry[0] != '.' || !entry.ends_with(ending)) return std::nullopt;
  std::string_view rest = entry.substr(1, entry.size() - 1 - ending.size());
  // One byte more than the digits, for the dot before them, so the subtractions below cannot go
  // under zero.
  if (rest.size() < random_digits + 1) return std::nullopt;
  const std::string_view random = rest.substr(rest.size() - random_digits);
  if (!lower_hex(random) || rest[rest.size() - random_digits - 1] != '.') return std::nullopt;
  rest.remove_suffix(random_digits + 1);
  const auto dot = rest.rfind('.');
  // A dot at 0 would mean an empty file name.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto writer = leftovers::parse_mark(rest.substr(dot + 1));
  if (!writer) return std::nullopt;
  return TemporaryName{std::string(rest.substr(0, dot)), std::move(*writer)};
}

int remove_stale_temporaries(const std::filesystem::path& folder, const leftovers::World& world) {
  const leftovers::EntryReader atomic = [](const std::filesystem::directory_entry& entry)
      -> std::optional<leftovers::Writer> {
    std::error_code ec;
    // is_regular_file follows links, so the second test is needed to leave a link to a file alone.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
    auto parts = read_temporary_name(entry.path().filename().string(), kAtomicRandomDigits, kAtomicEnding);
    if (!parts) return std::nullopt;
    return parts->writer;
  };
  int removed = 0;
  // Folders still to visit, kept as an explicit stack so that a deep tree does not deepen the call
  // stack.
  std::vector<std::filesystem::path> folders{folder};
  while (!folders.empty()) {
    const std::filesystem::path current = std::move(folders.back());
    folders.pop_back();
    removed += leftovers::remove_ended(current, atomic, world);
    std::error_code ec;
    // An error ends the listing of this folder alone; the folders already stacked are still
    // visited.
    for (std::filesystem::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      // Skipping links keeps the walk inside the tree and free of cycles.
      if (it->is_directory(kind) && !it->is_symlink(kind)) folders.push_back(it->path());
    }
  }
  return removed;
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file, std::string_view tag) {
  struct stat st {};
  // lstat examines the link itself, so a dangling link counts as present and is moved aside like a
  // file.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot examine", file);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string base = file.string() + "." + std::string(tag) + "-" + std::to_string(seconds);
  // Tries "x.abime-100", then "x.abime-100-2" and so on for a file "x" at second 100. Taking the
  // name and testing it are one step in rename_noreplace, so no other process can slip in between.
  // Any failure but a taken name throws and ends the loop.
  for (int n = 1;; ++n) {
    const std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (rename_noreplace(file, aside)) return aside;
  }
}

bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // A folder that does not support the flag: link + unlink refuses a taken name as well.
  if (errno != EINVAL && errno != ENOSYS) fail("cannot rename", from);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("cannot rename", from);
  }
  // Until this call the file has both names, so a crash in between loses nothing. If it fails,
  // both names remain and the error is thrown.
  if (::unlink(from.c_str()) != 0) fail("cannot rename", from);
  return true;
}

std::optional<std::string> read_optional(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return read_file(path);
}

std::string read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot read", path);
  std::string out;
  char buf[65536];
  for (;;) {
    // Read until 0 bytes come back rather than up to a size asked beforehand, which could change
    // meanwhile.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);  // a folder fails here with EISDIR
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string sha256_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot read", path);
  // The context is freed by its owner on each way out, the throws below included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1)
      throw std::runtime_error("SHA-256 failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int k = 0; k < length; ++k) {
    // High half first: the byte 0xA7 gives "a7", so 32 bytes give 64 digits.
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 0x0F];
  }
  return hex;
}

namespace {

// Taken shared while a scratch folder is made and locked, exclusive while leftovers are
// swept: a folder just made is never taken for a leftover before its lock is held.
constexpr std::string_view kScratchLock = ".verrou";

// flock on an open descriptor, retried when a signal interrupts it.
bool lock_fd(int fd, int operation) {
  // On false, errno still holds flock's error, which the callers report.
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The scratch place, made private; an open descriptor of its lock file holding `operation`.
Fd lock_scratch_root(const std::filesystem::path& root, int operation) {
  std::filesystem::create_directories(root);
  // Applied at each call, so a folder that already existed with wider rights is narrowed too.
  if (::chmod(root.c_str(), 0700) != 0) fail("cannot make private", root);
  const auto lock_path = root / kScratchLock;
  // flock belongs to the open file description, and each call opens its own, so threads of one
  // process exclude each other as processes do.
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("cannot open", lock_path);
  if (!lock_fd(fd.get(), operation)) fail("cannot lock", lock_path);
  return fd;
}

}  // namespace

std::filesystem::path scratch_root() { return base::paths::app_support_dir() / "tmp"; }

ScratchDir::ScratchDir(std::string_view prefix) {
  const auto root = scratch_root();
  // Shared, so that several folders can be made at once. It is released when the constructor ends,
  // by which time lock_fd_ protects the new folder.
  const Fd guard = lock_scratch_root(root, LOCK_SH);
  // mkdtemp replaces the six X in place, so pattern then holds the real path.
  std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary folder", pattern);
  lock_fd_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0 || !lock_fd(lock_fd_, LOCK_EX | LOCK_NB)) {
    // errno is saved before close and remove can change it. The destructor does not run when the
    // constructor throws, so the descriptor and the folder are given up here.
    const int err = errno;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    std::error_code ec;
    std::filesystem::remove(pattern, ec);
    throw std::system_error(err, std::generic_category(), "cannot lock " + pattern);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The content goes while the lock is still held, so a sweep does not work on the same folder at
  // once. What cannot be removed is left to remove_stale_scratch.
  std::filesystem::remove_all(path_, ec);
  ::close(lock_fd_);
}

int remove_stale_scratch() {
  int removed = 0;
  try {
    const auto root = scratch_root();
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return 0;
    // Waits for constructors in progress, not for live folders, which hold only their own lock by
    // then.
    const Fd guard = lock_scratch_root(root, LOCK_EX);
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      // If the lock file were removed, another process could create and lock a new one while this
      // sweep still holds the old.
      if (entry.path().filename() == kScratchLock) continue;
      const Fd fd(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A plain file or a link is no scratch folder: it can only be a leftover too.
      if (fd.get() >= 0 && !lock_fd(fd.get(), LOCK_EX | LOCK_NB)) continue;
      std::error_code removal;
      // fd keeps the folder's lock during the removal. For a link, remove_all deletes the link and
      // not what it points to.
      std::filesystem::remove_all(entry.path(), removal);
      if (!removal) ++removed;
    }
  } catch (const std::exception&) {
    // A start goes on without its sweep; the next one tries again.
  }
  return removed;
}

void make_private(const std::filesystem::path& path) {
  // replace clears the group, other and execute bits instead of only adding the owner's two.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
}

FileLock::FileLock(const std::filesystem::path& lock_path, unsigned mode) {
  if (lock_path.has_parent_path()) std::filesystem::create_directories(lock_path.parent_path());
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), lock_path.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before close can change errno; the descriptor is closed here because the destructor
    // does not run after a throw.
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), lock_path.string());
  }
}

// The lock file stays on disk: deleting it would let a newcomer lock a fresh file while a waiter
// gets the old one.
FileLock::~FileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

bool is_file(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_folder(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::filesystem::path parent_folder(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::filesystem::path real_path(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  // Made absolute first, because weakly_canonical may leave a relative path relative when its
  // first part does not exist.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path out = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : out;
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& child) {
  std::error_code ec;
  const auto r = std::filesystem::weakly_canonical(root, ec);
  // A path that cannot be resolved counts as outside.
  if (ec) return false;
  const auto c = std::filesystem::weakly_canonical(child, ec);
  if (ec) return false;
  // Components without the empty one a final separator leaves.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  const auto rp = parts(r);
  const auto cp = parts(c);
  // Compared by component, not by text: /data/music lies within /data, /database does not, and a
  // folder lies within itself. The size test keeps std::equal from reading past the end of cp.
  return cp.size() >= rp.size() && std::equal(rp.begin(), rp.end(), cp.begin());
}

}  // namespace base::fsutil
