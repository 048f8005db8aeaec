#include "tessera/usbexport/publication.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"

namespace tessera::usbexport {

namespace fs = std::filesystem;
namespace pdb = zadidevi::rekordbox::pdb;
using nlohmann::ordered_json;

namespace {

constexpr const char* kRefusedFiles = "Fichier audio ou analyse manquante dans l’export.";
constexpr const char* kRefusedPublished = "Les playlists relues sur le support diffèrent.";

// The stick's top folders, in the order they are created.
constexpr std::array<std::string_view, 2> kTopFolders{"Contents", "PIONEER"};
// Moved last, so that a stick is recognised as one only when everything else is in place.
constexpr std::string_view kDatabaseFolder = "rekordbox";
// A record names the entries of two folders: far below this for the largest collection.
constexpr std::uintmax_t kMaxRecordBytes = 16u << 20;
// A removed publication's staging folder is renamed so before it is emptied: a name that
// carries no owner, which the next export removes as a leftover whatever happens here.
constexpr std::string_view kRemovedInfix = "removed-";

auto log() { return base::logging::get("usbexport"); }

void before_change(const World& world) {
  if (world.before_change) world.before_change();
}

enum class Kind { absent, folder, file, other };

// lstat: a link is never followed, and counts as `other`. Throws std::system_error for any
// failure but absence, so that an unreadable stick is never taken for an empty one.
Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::absent;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  return S_ISREG(st.st_mode) ? Kind::file : Kind::other;
}

bool present(const fs::path& path) { return kind_of(path) != Kind::absent; }

// The lock a publication and a recovery hold on the stick root while they change it. flock
// belongs to the open file, so two threads of one process exclude each other as two
// processes do, and the system drops the lock of a holder that dies.
class RootLock {
 public:
  // The lock, or none when someone else holds it. A file system without such locks gives
  // an empty lock (the stick is then guarded no more than it was without one). Throws
  // std::system_error when the root cannot be opened.
  static std::optional<RootLock> try_take(const fs::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + root.string());
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) continue;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::nullopt;
      if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) {
        log()->warn("Verrou impossible sur {} ({})", root.string(), std::generic_category().message(error));
        return RootLock(-1);
      }
      throw std::system_error(error, std::generic_category(), "cannot lock " + root.string());
    }
    return RootLock(fd);
  }
  RootLock(RootLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  RootLock& operator=(RootLock&&) = delete;
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit RootLock(int fd) : fd_(fd) {}
  int fd_;
};

// One entry directly inside a staging top folder, moved as a whole to the same place under
// the root.
struct Move {
  std::string top;
  std::string name;
};

struct Record {
  std::string stage;  // the staging folder's name in the root
  std::vector<Move> moves;
};

// A name that stays one entry of the folder it is joined to: the record is outside input
// when the stick comes from elsewhere, and must not lead a recovery out of its folders.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && base::text::is_valid_utf8(name);
}

std::string record_text(const Record& record) {
  ordered_json folders = ordered_json::array();
  for (const auto top : kTopFolders) folders.push_back(std::string(top));
  ordered_json moves = ordered_json::array();
  for (const auto& m : record.moves) moves.push_back(ordered_json::array({m.top, m.name}));
  return base::jsontext::dump(ordered_json{{"stage", record.stage}, {"folders", folders}, {"moves", moves}},
                              base::jsontext::stored_utf8()) +
         "\n";
}

std::optional<Record> parse_record(std::string_view text) {
  const auto object = base::jsontext::parse_object<ordered_json>(text);
  if (!object) return std::nullopt;
  try {
    Record record;
    record.stage = object->at("stage").get<std::string>();
    if (!record.stage.starts_with(kStagePrefix) || !plain_name(record.stage)) return std::nullopt;
    if (object->at("folders").get<std::vector<std::string>>() !=
        std::vector<std::string>(kTopFolders.begin(), kTopFolders.end())) {
      return std::nullopt;
    }
    for (const auto& m : object->at("moves").get<std::vector<std::vector<std::string>>>()) {
      if (m.size() != 2 || std::find(kTopFolders.begin(), kTopFolders.end(), m[0]) == kTopFolders.end() ||
          !plain_name(m[1])) {
        return std::nullopt;
      }
      record.moves.push_back({m[0], m[1]});
    }
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a member missing, or of another type
  }
}

// The record at the root, or none when there is none or it is not ours (a link, too
// large, damaged, of another shape). Throws the file system's errors.
std::optional<Record> load_record(const fs::path& racine) {
  const fs::path file = racine / kPublicationRecord;
  if (kind_of(file) != Kind::file || fs::file_size(file) > kMaxRecordBytes) return std::nullopt;
  return parse_record(base::fsutil::read_file(file));
}

// Whether the places the record names are plain folders, or absent: a link there would
// carry the moves out of the stick.
bool places_ours(const fs::path& racine, const Record& record) {
  const fs::path stage = racine / record.stage;
  for (const auto top : kTopFolders) {
    for (const fs::path& folder : {racine / top, stage / top}) {
      const Kind kind = kind_of(folder);
      if (kind != Kind::absent && kind != Kind::folder) return false;
    }
  }
  const Kind kind = kind_of(stage);
  return kind == Kind::absent || kind == Kind::folder;
}

fs::path staged(const fs::path& racine, const Record& record, const Move& m) {
  return racine / record.stage / m.top / m.name;
}
fs::path placed(const fs::path& racine, const Move& m) { return racine / m.top / m.name; }

// Every recorded entry is in exactly one of its two places.
bool whole(const fs::path& racine, const Record& record) {
  return std::all_of(record.moves.begin(), record.moves.end(),
                     [&](const Move& m) { return present(staged(racine, record, m)) != present(placed(racine, m)); });
}

// Flushes a folder's entries, so that the renames into it outlive a pulled plug. A file
// system that cannot flush a folder has nothing more to offer.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0 && error != EINVAL)
    throw std::system_error(error, std::generic_category(), "cannot flush " + folder.string());
}

void write_record(const fs::path& racine, const Record& record, const World& world) {
  before_change(world);
  base::fsutil::AtomicOptions options;
  options.create_parents = false;
  base::fsutil::write_atomically(racine / kPublicationRecord, record_text(record), options);
}

// A record write cut short leaves its temporary sibling (".<record>.<random>.tmp", the form
// of base::fsutil::write_atomically); under the root's lock no other write of it runs.
void remove_stray_record_copies(const fs::path& racine) {
  const std::string prefix = "." + std::string(kPublicationRecord) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(racine, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp") || kind_of(it->path()) != Kind::file) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

void remove_record(const fs::path& racine, const World& world) {
  before_change(world);
  fs::remove(racine / kPublicationRecord);
  flush_folder(racine);
}

// The published pair read back from its final place: export.pdb, and exportLibrary.db
// giving the same signature when OneLibrary is on (`when_present`: only if the stick has
// one, as a stick made where it was off has none). Returns export.pdb's content.
pdb::Pdb read_back(const fs::path& racine, bool when_present) {
  const fs::path db = racine / "PIONEER" / kDatabaseFolder;
  pdb::Pdb ancien = pdb::read_pdb(base::fsutil::read_file(db / "export.pdb"));
  const fs::path plus = db / "exportLibrary.db";
  if (onelibrary_enabled() && (!when_present || present(plus))) {
    const auto moderne = pdb::signature(zadidevi::rekordbox::onelibrary::read_onelibrary(plus));
    if (pdb::signature(ancien) != moderne) throw ExportRefused(kRefusedPublished);
  }
  return ancien;
}

// Puts every recorded entry in place, the top folders created first when missing.
void roll_forward(const fs::path& racine, const Record& record, const World& world) {
  for (const auto top : kTopFolders) {
    if (present(racine / top)) continue;
    before_change(world);
    fs::create_directory(racine / top);
  }
  for (const Move& m : record.moves) {
    const fs::path from = staged(racine, record, m);
    if (!present(from)) continue;
    before_change(world);
    world.rename(from, placed(racine, m));
  }
}

// Takes the publication off the stick: each entry back into the staging folder (one
// rename, so that a kill leaves it whole), the emptied top folders removed, the staging
// folder renamed out of the record's reach, the record removed, and that folder emptied.
void roll_back(const fs::path& racine, const Record& record, const World& world) {
  const fs::path stage = racine / record.stage;
  for (auto it = record.moves.rbegin(); it != record.moves.rend(); ++it) {
    const fs::path from = placed(racine, *it);
    const fs::path back = staged(racine, record, *it);
    // Both there: one of them is not ours, and neither is touched.
    if (!present(from) || present(back)) continue;
    if (!present(back.parent_path())) {
      before_change(world);
      fs::create_directories(back.parent_path());
    }
    before_change(world);
    world.rename(from, back);
  }
  for (auto it = kTopFolders.rbegin(); it != kTopFolders.rend(); ++it) {
    const fs::path folder = racine / *it;
    if (kind_of(folder) != Kind::folder || !fs::is_empty(folder)) continue;
    before_change(world);
    fs::remove(folder);
  }
  std::optional<fs::path> discarded;
  if (present(stage)) {
    discarded = racine / (std::string(kStagePrefix) + std::string(kRemovedInfix) + base::secure_random::uuid4_hex());
    before_change(world);
    fs::rename(stage, *discarded);
  }
  remove_record(racine, world);
  if (discarded) {
    std::error_code ec;
    fs::remove_all(*discarded, ec);
    if (ec) log()->warn("Dossier d’export abandonné non supprimé : {} ({})", discarded->string(), ec.message());
  }
}

Recovery recover(const fs::path& racine, const World& world, bool complete) {
  if (!present(racine / kPublicationRecord)) return Recovery::nothing;
  const auto lock = RootLock::try_take(racine);
  if (!lock) return Recovery::running;
  const auto record = load_record(racine);
  if (!record || !places_ours(racine, *record)) return Recovery::unusable;
  if (complete && whole(racine, *record)) {
    bool usable = false;
    try {
      roll_forward(racine, *record, world);
      check_named_files(read_back(racine, true), racine);
      usable = true;
    } catch (const std::exception& e) {
      log()->warn("Publication interrompue sur {} non complétable, retirée : {}", racine.string(), e.what());
    }
    if (usable) {
      for (const auto top : kTopFolders) flush_folder(racine / top);
      before_change(world);
      fs::remove_all(racine / record->stage);
      remove_record(racine, world);
      return Recovery::completed;
    }
  }
  roll_back(racine, *record, world);
  return Recovery::removed;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// The publication's plan: the staging folder directly in the root under our prefix, neither
// top folder there yet, and the entries to move with "rekordbox" last and "._" files left.
Record plan(const fs::path& stage, const fs::path& cible) {
  Record record;
  record.stage = stage.filename().string();
  std::error_code ec;
  if (!record.stage.starts_with(kStagePrefix) || !plain_name(record.stage) ||
      !fs::equivalent(stage.parent_path(), cible, ec)) {
    throw std::invalid_argument("staging folder not directly in the stick root: " + stage.string());
  }
  for (const auto top : kTopFolders) {
    // One level only, and never over an entry that is there already.
    if (present(cible / top)) {
      throw fs::filesystem_error("cannot create folder", cible / top, std::make_error_code(std::errc::file_exists));
    }
  }
  for (const auto top : kTopFolders) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(stage / top)) entries.push_back(entry.path());
    std::stable_partition(entries.begin(), entries.end(),
                          [](const fs::path& p) { return p.filename().string() != kDatabaseFolder; });
    for (const fs::path& entry : entries) {
      const std::string name = entry.filename().string();
      if (name.starts_with("._")) continue;
      if (!plain_name(name)) {
        throw fs::filesystem_error("entry name cannot be recorded", entry,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
      }
      record.moves.push_back({std::string(top), name});
    }
  }
  return record;
}

}  // namespace

void check_named_files(const pdb::Pdb& ancien, const fs::path& folder) {
  const fs::path root = fs::canonical(folder);
  for (const auto& row : ancien.tracks) {
    for (const std::string* named : {&row.file_path, &row.analyze_path}) {
      const std::string rest = named->substr(std::min(named->find_first_not_of('/'), named->size()));
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(root / rest, ec);
      if (ec || rest.empty() || !inside(resolved, root) || !fs::is_regular_file(resolved, ec) || ec ||
          fs::file_size(resolved, ec) == 0 || ec) {
        throw ExportRefused(kRefusedFiles);
      }
    }
  }
}

void publier(const fs::path& stage, const fs::path& cible, const World& world) {
  const auto lock = RootLock::try_take(cible);
  if (!lock) throw ExportRefused(std::string(kExportRunning));
  remove_stray_record_copies(cible);
  const Record record = plan(stage, cible);
  // From here until it is removed, the record answers for the stick if this process dies.
  write_record(cible, record, world);
  std::vector<fs::path> created;
  std::vector<std::pair<fs::path, fs::path>> moves;
  try {
    for (const auto top : kTopFolders) {
      const fs::path folder = cible / top;
      before_change(world);
      if (!fs::create_directory(folder)) {
        throw fs::filesystem_error("cannot create folder", folder, std::make_error_code(std::errc::file_exists));
      }
      created.push_back(folder);
    }
    for (const Move& m : record.moves) {
      const fs::path from = staged(cible, record, m);
      const fs::path destination = placed(cible, m);
      if (present(destination)) {
        throw fs::filesystem_error("destination exists", destination, std::make_error_code(std::errc::file_exists));
      }
      before_change(world);
      world.rename(from, destination);
      moves.emplace_back(from, destination);
    }
    read_back(cible, false);
    for (const fs::path& folder : created) flush_folder(folder);
  } catch (const std::exception& original) {
    // Every step is attempted, so one stuck entry does not strand the others on the stick.
    std::vector<std::string> failed;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      try {
        before_change(world);
        world.rename(it->second, it->first);
      } catch (const std::exception& e) {
        failed.push_back(it->second.string() + " (" + e.what() + ")");
      }
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      before_change(world);
      std::error_code ec;
      if (!fs::remove(*it, ec) || ec) failed.push_back(it->string() + (ec ? " (" + ec.message() + ")" : ""));
    }
    if (failed.empty()) {
      try {
        remove_record(cible, world);
      } catch (const std::exception& e) {
        log()->warn("Fiche de publication non retirée de {} : {}", cible.string(), e.what());
      }
      throw;
    }
    // The record stays: the next export, or the stick-state page, takes off what is left.
    std::string names;
    for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
    log()->error("Annulation incomplète de la publication : {}", names);
    throw std::runtime_error(std::string(original.what()) + " ; annulation incomplète : " + names);
  }
  try {
    remove_record(cible, world);
  } catch (const std::exception& e) {
    // The stick is whole and verified: a recovery later finds nothing to move.
    log()->warn("Fiche de publication non retirée de {} : {}", cible.string(), e.what());
  }
}

PublicationState publication_state(const fs::path& racine) {
  if (!present(racine / kPublicationRecord)) return PublicationState::none;
  const auto lock = RootLock::try_take(racine);
  if (!lock) return PublicationState::running;
  const auto record = load_record(racine);
  return record && places_ours(racine, *record) ? PublicationState::interrupted : PublicationState::unusable;
}

Recovery complete_publication(const fs::path& racine, const World& world) { return recover(racine, world, true); }

Recovery remove_publication(const fs::path& racine, const World& world) { return recover(racine, world, false); }

bool recorded_stage(const fs::path& stage) noexcept {
  try {
    const auto record = load_record(stage.parent_path());
    return record && record->stage == stage.filename().string();
  } catch (const std::exception&) {
    return true;  // a record that cannot be read may name it: kept, a later export removes a leftover
  }
}

void complete_publications(const std::vector<fs::path>& volumes, const World& world) {
  std::set<fs::path> scanned;
  for (const fs::path& folder : volumes) {
    if (!scanned.insert(folder.lexically_normal()).second) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path root = it->path();
      try {
        switch (complete_publication(root, world)) {
          case Recovery::completed: log()->info("Publication interrompue complétée sur {}", root.string()); break;
          case Recovery::removed: log()->info("Publication interrompue retirée de {}", root.string()); break;
          case Recovery::unusable:
            log()->warn("Fiche de publication inutilisable laissée sur {}", root.string());
            break;
          case Recovery::nothing:
          case Recovery::running: break;
        }
      } catch (const std::exception& e) {
        log()->warn("Publication interrompue non reprise sur {} : {}", root.string(), e.what());
      }
    }
  }
}

void complete_publications() { complete_publications(base::paths::stick_mount_roots()); }

}  // namespace tessera::usbexport
