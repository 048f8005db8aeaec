/*
 * Creates, marks, lists and removes the staging folder of an export, and supplies the file tests,
 * folder flush and root lock that publications share. create_stage makes the folder with a mark
 * holding a fresh token and empty lists. list_stage collects what was put in it since, and
 * write_mark replaces the mark with that listing and a token, which read_mark gives back. For
 * removal, disown_stage renames the folder and discard_stage empties it, mark last, so that
 * provably_staging still takes a folder whose removal was cut short.
 */
#include "tessera/usbexport/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"
#include "tessera/usbexport/publication_internal.hpp"

namespace tessera::usbexport {

namespace fs = std::filesystem;
using detail::Kind;
using detail::kind_of;
using detail::present;
using nlohmann::ordered_json;

namespace detail {

Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is no folder, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return Kind::absent;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  return S_ISREG(st.st_mode) ? Kind::file : Kind::other;
}

void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  const int result = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result != 0 && error != EINVAL)
    throw std::system_error(error, std::generic_category(), "cannot flush " + folder.string());
}

bool plain_name(std::string_view name) {
  // A "/" or ".." would lead out of the folder, and a NUL would cut the path short in system
  // calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && base::text::is_valid_utf8(name);
}

std::optional<long> stage_owner(std::string_view name) {
  if (!name.starts_with(kStagePrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kStagePrefix.size());
  long pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // The end test comes before *end, which would otherwise read past the view. With the prefix
  // removed, "4321-ab12" gives 4321, while "4321", "-" or a number too large for long gives none.
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-') return std::nullopt;
  return pid;
}

std::optional<RootLock> RootLock::try_take(const fs::path& root) {
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock after this process has dropped it.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + root.string());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) {
      base::logging::get("usbexport")
          ->warn("Verrou impossible sur {} ({})", root.string(), std::generic_category().message(error));
      // The caller gets a lock object and goes on; -1 tells the destructor that there is nothing
      // to close.
      return RootLock(-1);
    }
    throw std::system_error(error, std::generic_category(), "cannot lock " + root.string());
  }
  return RootLock(fd);
}

// The moved-from lock is left at -1, so that only one object closes the descriptor and the lock is
// not dropped early.
RootLock::RootLock(RootLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RootLock::~RootLock() {
  // Closing the descriptor also releases the flock, so no explicit unlock is needed.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace detail

namespace {

constexpr std::size_t kMarkDigits = 32;

bool token_form(const std::string& token) {
  return token.size() == kMarkDigits &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each file is stored as a pair, such as ["Contents/a.mp3", 1234]; parse_mark reads this same
// shape, so the two must change together.
std::string mark_text(const StageContent& content) {
  ordered_json folders = ordered_json::array();
  for (const auto& f : content.folders) folders.push_back(f);
  ordered_json files = ordered_json::array();
  for (const auto& [path, size] : content.files) files.push_back(ordered_json::array({path, size}));
  return base::jsontext::dump(ordered_json{{"mark", content.mark}, {"folders", folders}, {"files", files}},
                              base::jsontext::stored_utf8()) +
         "\n";
}

std::optional<StageContent> parse_mark(std::string_view text) {
  const auto object = base::jsontext::parse_object<ordered_json>(text);
  if (!object) return std::nullopt;
  try {
    StageContent content;
    content.mark = object->at("mark").get<std::string>();
    if (!token_form(content.mark)) return std::nullopt;
    content.folders = object->at("folders").get<std::set<std::string>>();
    for (const auto& file : object->at("files")) {
      // A negative or fractional size fails the unsigned test and voids the whole mark, not just
      // this entry.
      if (!file.is_array() || file.size() != 2 || !file[1].is_number_unsigned()) return std::nullopt;
      content.files[file[0].get<std::string>()] = file[1].get<std::uintmax_t>();
    }
    return content;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a member missing, or of another type
  }
}

// Every folder and regular file below `folder`, whose path relative to the staging folder
// is `relative`; `top` skips the "._" entries a top folder's listing may hold.
void list_below(const fs::path& folder, const std::string& relative, bool top, StageContent& out) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (top && name.starts_with("._")) continue;
    if (!detail::plain_name(name)) {
      throw fs::filesystem_error("entry name cannot be recorded", entry.path(),
                                 std::make_error_code(std::errc::illegal_byte_sequence));
    }
    const std::string path = relative + "/" + name;
    switch (kind_of(entry.path())) {
      case Kind::folder:
        // Empty folders are recorded too. Contents/A/x.mp3 gives the folder "Contents/A" and the
        // file "Contents/A/x.mp3"; the top folder itself is not listed.
        out.folders.insert(path);
        list_below(entry.path(), path, false, out);
        break;
      case Kind::file: out.files[path] = fs::file_size(entry.path()); break;
      // Links and special files stay out of the listing, as does an entry that vanished after the
      // folder was read.
      case Kind::absent:
      case Kind::other: break;
    }
  }
}

// A new name of a staging folder, owned by this process: the prefix, this process's id,
// "-", `infix`, then 12 random hexadecimal digits.
std::string owned_name(std::string_view infix) {
  const auto bytes = base::secure_random::bytes(6);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = std::string(kStagePrefix) + std::to_string(static_cast<long>(::getpid())) + "-" +
                     std::string(infix);
  for (const auto b : bytes) {
    // Two digits per byte, high half first: 0xA7 becomes "a7", so 6 bytes give the 12 digits.
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0F]);
  }
  return name;
}

}  // namespace

fs::path create_stage(const fs::path& racine) {
  const fs::path stage = racine / owned_name("");
  // False means the folder already existed; it is refused so that two exports never share one.
  if (!fs::create_directory(stage)) {
    throw fs::filesystem_error("cannot create staging folder", stage, std::make_error_code(std::errc::file_exists));
  }
  try {
    // One small write: a kill leaves the mark whole, empty, or not there with the folder
    // empty, each of which provably_staging takes.
    StageContent content;
    content.mark = base::secure_random::uuid4_hex();
    std::ofstream out(stage / kStageMark, std::ios::binary);
    out << mark_text(content);
    out.close();
    // Tested after close, because a buffered write may fail only when it is flushed.
    if (!out) throw fs::filesystem_error("cannot write", stage / kStageMark, std::make_error_code(std::errc::io_error));
  } catch (...) {
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup cannot hide the first error.
    fs::remove_all(stage, ec);
    throw;
  }
  return stage;
}

// Leaves the token empty: the caller must set it before write_mark, since parse_mark refuses a
// mark without 32 hexadecimal digits. Throws when a top folder is missing.
StageContent list_stage(const fs::path& stage) {
  StageContent content;
  for (const auto top : detail::kTopFolders) list_below(stage / top, std::string(top), true, content);
  return content;
}

void write_mark(const fs::path& stage, const StageContent& content) {
  base::fsutil::AtomicOptions options;
  // A staging folder that has gone must not be created again just to hold a mark.
  options.create_parents = false;
  base::fsutil::write_atomically(stage / kStageMark, mark_text(content), options);
}

std::optional<StageContent> read_mark(const fs::path& stage) {
  const fs::path mark = stage / kStageMark;
  // The order matters: file_size would throw on a missing mark, and the size limit must apply
  // before the file is read into memory.
  if (kind_of(stage) != Kind::folder || kind_of(mark) != Kind::file || fs::file_size(mark) > kMaxMarkBytes) {
    return std::nullopt;
  }
  return parse_mark(base::fsutil::read_file(mark));
}

bool provably_staging(const fs::path& folder) noexcept {
  try {
    if (kind_of(folder) != Kind::folder) return false;
    // The mark's presence is enough and its content is not parsed, since a kill during
    // create_stage can leave it empty.
    if (kind_of(folder / kStageMark) == Kind::file) return true;
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Without a mark, only empty top folders are accepted: an empty "Contents" passes, a
      // "PIONEER" holding one file does not. A folder with no entries passes as well.
      const std::string name = entry.path().filename().string();
      if (std::find(detail::kTopFolders.begin(), detail::kTopFolders.end(), name) == detail::kTopFolders.end() ||
          kind_of(entry.path()) != Kind::folder || !fs::is_empty(entry.path())) {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    // An unreadable folder counts as not proven, so it is left in place.
    return false;
  }
}

fs::path disown_stage(const fs::path& stage, const World& world) {
  const fs::path disowned = stage.parent_path() / owned_name("removed-");
  detail::before_change(world);
  // The new name has the same parent, so this is a single rename and no content is copied.
  fs::rename(stage, disowned);
  return disowned;
}

void discard_stage(const fs::path& stage, const World& world) {
  if (kind_of(stage) != Kind::folder) return;
  std::vector<fs::path> rest;
  // Collected before anything is removed, because deleting entries during a directory iteration
  // may or may not show in it.
  for (const auto& entry : fs::directory_iterator(stage)) {
    if (entry.path().filename() != kStageMark) rest.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the sequence of removals repeatable.
  std::sort(rest.begin(), rest.end());
  for (const fs::path& entry : rest) {
    detail::before_change(world);
    fs::remove_all(entry);
  }
  // Removed only once the rest is gone: a kill before this leaves a marked folder, a kill after it
  // an empty one, and provably_staging takes both.
  if (present(stage / kStageMark)) {
    detail::before_change(world);
    fs::remove(stage / kStageMark);
  }
  detail::before_change(world);
  // Not remove_all: an entry added meanwhile makes this throw instead of being deleted.
  fs::remove(stage);
}

}  // namespace tessera::usbexport
