#include "tessera/usbexport/publication.hpp"

#include <algorithm>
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
#include "tessera/usbexport/publication_internal.hpp"
#include "tessera/usbexport/staging.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"

namespace tessera::usbexport {

namespace fs = std::filesystem;
namespace pdb = zadidevi::rekordbox::pdb;
using detail::before_change;
using detail::flush_folder;
using detail::Kind;
using detail::kind_of;
using detail::kTopFolders;
using detail::plain_name;
using detail::present;
using detail::RootLock;
using nlohmann::ordered_json;

namespace {

constexpr const char* kRefusedFiles = "Fichier audio ou analyse manquante dans l’export.";
constexpr const char* kRefusedPublished = "Les playlists relues sur le support diffèrent.";
constexpr const char* kLeftInPlace =
    "L’export interrompu a été retiré de la clé. Ce qu’il n’avait pas écrit est resté à sa place : ";
constexpr const char* kLeftInPlaceEnd =
    ". Range-le hors des dossiers « Contents » et « PIONEER », puis recommence.";

// Moved last, so that a stick is recognised as one only when everything else is in place.
constexpr std::string_view kDatabaseFolder = "rekordbox";
// What is left in place is named in the text up to this many entries, and listed up to the
// second bound (a stick full of the DJ's files is not walked to its end).
constexpr std::size_t kLeftNamed = 3;
constexpr std::size_t kLeftListed = 1000;

auto log() { return base::logging::get("usbexport"); }

// One entry directly inside a staging top folder, moved as a whole to the same place under
// the root.
struct Move {
  std::string top;
  std::string name;
  std::string path() const { return top + "/" + name; }
};

struct Record {
  std::string stage;  // the staging folder's name in the root
  std::string mark;   // the token of the staging folder's mark
  std::vector<Move> moves;
};

std::string record_text(const Record& record) {
  ordered_json folders = ordered_json::array();
  for (const auto top : kTopFolders) folders.push_back(std::string(top));
  ordered_json moves = ordered_json::array();
  for (const auto& m : record.moves) moves.push_back(ordered_json::array({m.top, m.name}));
  return base::jsontext::dump(
             ordered_json{{"stage", record.stage}, {"mark", record.mark}, {"folders", folders}, {"moves", moves}},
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
    record.mark = object->at("mark").get<std::string>();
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

// The record at the root, or none when there is none or it cannot be ours (a link, too
// large, damaged, of another shape). Throws the file system's errors.
std::optional<Record> load_record(const fs::path& racine) {
  const fs::path file = racine / kPublicationRecord;
  if (kind_of(file) != Kind::file || fs::file_size(file) > kMaxRecordBytes) return std::nullopt;
  return parse_record(base::fsutil::read_file(file));
}

// Whether the top folders, in the root and in the staging folder, are plain folders or
// absent: a link there would carry the moves out of the stick.
bool places_plain(const fs::path& racine, const Record& record) {
  for (const auto top : kTopFolders) {
    for (const fs::path& folder : {racine / top, racine / record.stage / top}) {
      const Kind kind = kind_of(folder);
      if (kind != Kind::absent && kind != Kind::folder) return false;
    }
  }
  return true;
}

// What the export left in the staging folder, when the record is this system's: the
// staging folder exists and carries the mark the record names, every recorded entry is one
// the mark lists, and no link stands where the moves go. A record alone proves nothing: a
// stick prepared elsewhere may carry one naming the DJ's own folders.
std::optional<StageContent> ours(const fs::path& racine, const Record& record) {
  if (!places_plain(racine, record)) return std::nullopt;
  auto content = read_mark(racine / record.stage);
  if (!content || content->mark != record.mark) return std::nullopt;
  for (const Move& m : record.moves) {
    if (!content->folders.contains(m.path()) && !content->files.contains(m.path())) return std::nullopt;
  }
  return content;
}

fs::path staged(const fs::path& racine, const Record& record, const Move& m) { return racine / record.stage / m.path(); }
fs::path placed(const fs::path& racine, const Move& m) { return racine / m.path(); }

// Every recorded entry is in exactly one of its two places.
bool whole(const fs::path& racine, const Record& record) {
  return std::all_of(record.moves.begin(), record.moves.end(),
                     [&](const Move& m) { return present(staged(racine, record, m)) != present(placed(racine, m)); });
}

void write_record(const fs::path& racine, const Record& record, const World& world) {
  before_change(world);
  base::fsutil::AtomicOptions options;
  options.create_parents = false;
  base::fsutil::write_atomically(racine / kPublicationRecord, record_text(record), options);
}

// A record write cut short leaves its temporary sibling (".<record>.<writer>.<random>.tmp",
// the form of base::fsutil::write_atomically); under the root's lock no other write of it
// runs.
bool stray_record_copy(const fs::path& entry) {
  static const std::string prefix = "." + std::string(kPublicationRecord) + ".";
  const std::string name = entry.filename().string();
  return name.starts_with(prefix) && name.ends_with(".tmp") && kind_of(entry) == Kind::file;
}

void remove_stray_record_copies(const fs::path& racine) {
  std::error_code ec;
  for (fs::directory_iterator it(racine, ec), end; !ec && it != end; it.increment(ec)) {
    if (!stray_record_copy(it->path())) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

void remove_record(const fs::path& racine, const World& world) {
  before_change(world);
  fs::remove(racine / kPublicationRecord);
  before_change(world);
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

// A regular file at `relative` that the export wrote there: listed, of the listed size.
bool written_file(const fs::path& file, const std::string& relative, const StageContent& content) {
  const auto it = content.files.find(relative);
  return it != content.files.end() && kind_of(file) == Kind::file && fs::file_size(file) == it->second;
}

// Whether everything below the folder at `relative` is what the export wrote there.
bool only_written(const fs::path& folder, const std::string& relative, const StageContent& content) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string path = relative + "/" + entry.path().filename().string();
    if (kind_of(entry.path()) == Kind::folder) {
      if (!content.folders.contains(path) || !only_written(entry.path(), path, content)) return false;
    } else if (!written_file(entry.path(), path, content)) {
      return false;
    }
  }
  return true;
}

void move_back(const fs::path& from, const fs::path& back, const World& world) {
  if (!present(back.parent_path())) {
    before_change(world);
    fs::create_directories(back.parent_path());
  }
  before_change(world);
  world.rename(from, back);
}

// Puts back into the staging folder what the export wrote of the entry at `relative`: the
// whole entry in one rename when nothing else is in it, else each of its files alone, one
// rename each (a kill leaves every file whole in one of its two places). What the export
// did not write stays where the DJ put it, with the folders that hold it.
void take_back(const fs::path& racine, const fs::path& stage, const std::string& relative,
               const StageContent& content, const World& world) {
  const fs::path here = racine / relative;
  const fs::path back = stage / relative;
  const Kind kind = kind_of(here);
  const bool listed_folder = kind == Kind::folder && content.folders.contains(relative);
  if (!present(back) && (listed_folder ? only_written(here, relative, content) : written_file(here, relative, content))) {
    move_back(here, back, world);
    return;
  }
  if (!listed_folder) return;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(here)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) take_back(racine, stage, relative + "/" + name, content, world);
  if (fs::is_empty(here)) {
    before_change(world);
    fs::remove(here);
  }
}

// The end of a recovery: the record removed first (from then on the staging folder is a
// leftover nobody needs), then the staging folder renamed out of its owner's name. Returns
// that folder, to be emptied once the root's lock is released.
std::optional<fs::path> finish(const fs::path& racine, const Record& record, const World& world) {
  remove_record(racine, world);
  const fs::path stage = racine / record.stage;
  if (kind_of(stage) != Kind::folder) return std::nullopt;
  return disown_stage(stage, world);
}

// Empties a disowned staging folder; what stays is a leftover for a later removal.
void discard_logged(const fs::path& folder, const World& world) {
  try {
    discard_stage(folder, world);
  } catch (const std::exception& e) {
    log()->warn("Dossier d’export abandonné non supprimé : {} ({})", folder.string(), e.what());
  }
}

// Takes the publication off the stick: what the export wrote of each entry back into the
// staging folder, then the emptied top folders removed.
void roll_back(const fs::path& racine, const Record& record, const StageContent& content, const World& world) {
  const fs::path stage = racine / record.stage;
  for (auto it = record.moves.rbegin(); it != record.moves.rend(); ++it) {
    take_back(racine, stage, it->path(), content, world);
  }
  for (auto it = kTopFolders.rbegin(); it != kTopFolders.rend(); ++it) {
    const fs::path folder = racine / *it;
    if (kind_of(folder) != Kind::folder || !fs::is_empty(folder)) continue;
    before_change(world);
    fs::remove(folder);
  }
}

// Completes the publication when its stick then reads back usable; false (the publication
// left for the roll-back) otherwise.
bool complete_in_place(const fs::path& racine, const Record& record, const World& world) {
  try {
    roll_forward(racine, record, world);
    check_named_files(read_back(racine, true), racine);
  } catch (const std::exception& e) {
    log()->warn("Publication interrompue sur {} non complétable, retirée : {}", racine.string(), e.what());
    return false;
  }
  for (const auto top : kTopFolders) {
    before_change(world);
    flush_folder(racine / top);
  }
  return true;
}

// How a recovery ended, and the staging folder it leaves to empty.
struct Outcome {
  Recovery recovery;
  std::optional<fs::path> discarded;
};

Outcome recover_locked(const fs::path& racine, const World& world, bool complete) {
  const auto lock = RootLock::try_take(racine);
  if (!lock) return {Recovery::running, std::nullopt};
  const auto record = load_record(racine);
  const auto content = record ? ours(racine, *record) : std::nullopt;
  if (!content) return {Recovery::unusable, std::nullopt};
  if (complete && whole(racine, *record) && complete_in_place(racine, *record, world)) {
    return {Recovery::completed, finish(racine, *record, world)};
  }
  roll_back(racine, *record, *content, world);
  return {Recovery::removed, finish(racine, *record, world)};
}

Recovery recover(const fs::path& racine, const World& world, bool complete) {
  if (!present(racine / kPublicationRecord)) return Recovery::nothing;
  // The staging folder may hold a whole stick's audio: emptied without the lock, which an
  // export on this stick would otherwise meet all that time.
  const Outcome outcome = recover_locked(racine, world, complete);
  if (outcome.discarded) discard_logged(*outcome.discarded, world);
  return outcome.recovery;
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
    // The export found the stick blank before it began: a top folder there now comes from
    // another export that ran meanwhile, or runs still.
    if (present(cible / top)) throw ExportRefused(std::string(kExportRunning));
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

// Every file, and every empty folder, below `folder` (at `relative`), until `out` is full.
void left_below(const fs::path& folder, const std::string& relative, std::vector<std::string>& out) {
  bool empty = true;
  for (const auto& entry : fs::directory_iterator(folder)) {
    empty = false;
    if (out.size() >= kLeftListed) return;
    const std::string path = relative + "/" + entry.path().filename().string();
    if (kind_of(entry.path()) == Kind::folder) {
      left_below(entry.path(), path, out);
    } else {
      out.push_back(path);
    }
  }
  if (empty) out.push_back(relative + "/");
}

// The folders of the root whose names our staging folders take, and whether a stray copy
// of the record lies there too.
std::vector<fs::path> leftover_candidates(const fs::path& racine, bool& strays) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(racine, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kStagePrefix) && kind_of(it->path()) == Kind::folder) out.push_back(it->path());
    if (stray_record_copy(it->path())) strays = true;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The leftovers of the root that may go: folders named like staging folders but the one a
// record there names (none at all when a record cannot be ours), whose owner is gone, and
// provably ours (`tell`: the others are logged). Sets `strays` when a stray copy of the
// record lies there too. Throws the file system's errors.
std::vector<fs::path> removable_leftovers(const fs::path& racine, const World& world, bool& strays, bool tell) {
  std::vector<fs::path> out;
  const auto candidates = leftover_candidates(racine, strays);
  if (candidates.empty()) return out;
  std::string named;
  if (present(racine / kPublicationRecord)) {
    const auto record = load_record(racine);
    if (!record) return out;  // a record not ours may name any of them
    named = record->stage;    // left to the recovery, or kept with a record not ours
  }
  for (const fs::path& folder : candidates) {
    const std::string name = folder.filename().string();
    const auto owner = detail::stage_owner(name);
    if (name == named || (owner && world.process_alive && world.process_alive(*owner))) continue;
    if (provably_staging(folder)) {
      out.push_back(folder);
    } else if (tell) {
      log()->warn("Dossier caché laissé sur {} : il ne porte pas la marque d’un export", folder.string());
    }
  }
  return out;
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
  Record record = plan(stage, cible);
  StageContent content = list_stage(stage);
  content.mark = record.mark = base::secure_random::uuid4_hex();
  // The mark first: from the record on, a recovery takes from it what it may move and remove.
  before_change(world);
  write_mark(stage, content);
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
    for (const fs::path& folder : created) {
      before_change(world);
      flush_folder(folder);
    }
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
  return record && ours(racine, *record) ? PublicationState::interrupted : PublicationState::unusable;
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

std::vector<std::string> left_in_place(const fs::path& racine) {
  std::vector<std::string> out;
  for (const auto top : kTopFolders) {
    const Kind kind = kind_of(racine / top);
    if (kind == Kind::folder) {
      left_below(racine / top, std::string(top), out);
    } else if (kind != Kind::absent) {
      out.push_back(std::string(top));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string left_in_place_text(const std::vector<std::string>& left) {
  std::string names;
  for (std::size_t i = 0; i < left.size() && i < kLeftNamed; ++i) {
    // A name in no character set is shown with replacement characters, never cut.
    const std::string& name = left[i];
    names += (i == 0 ? "" : ", ") +
             (base::text::is_valid_utf8(name) ? name : base::text::to_utf8(base::text::to_u32(name)));
  }
  if (const std::size_t more = left.size() - std::min(left.size(), kLeftNamed); more != 0) {
    names += " (et " + std::to_string(more) + (more == 1 ? " autre)" : " autres)");
  }
  return kLeftInPlace + names + kLeftInPlaceEnd;
}

bool remove_leftovers(const fs::path& racine, const World& world) {
  std::vector<fs::path> disowned;
  try {
    bool strays = false;
    // Looked for first without the lock: an export filling its staging folder here is not
    // kept waiting at its publication by a page that has nothing to remove.
    if (removable_leftovers(racine, world, strays, true).empty() && !strays) return true;
    {
      const auto lock = RootLock::try_take(racine);
      if (!lock) return false;
      remove_stray_record_copies(racine);
      for (const fs::path& folder : removable_leftovers(racine, world, strays, false)) {
        disowned.push_back(disown_stage(folder, world));
      }
    }
    for (const fs::path& folder : disowned) discard_stage(folder, world);
  } catch (const std::exception& e) {
    log()->warn("Restes d’export non retirés de {} : {}", racine.string(), e.what());
  }
  return true;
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
          case Recovery::removed:
            log()->info("Publication interrompue retirée de {}", root.string());
            if (const auto left = left_in_place(root); !left.empty()) {
              log()->warn("{} : {}", root.string(), left_in_place_text(left));
            }
            break;
          case Recovery::unusable:
            log()->warn("Fiche de publication inutilisable laissée sur {}", root.string());
            break;
          case Recovery::nothing:
          case Recovery::running: break;
        }
        remove_leftovers(root, world);
      } catch (const std::exception& e) {
        log()->warn("Publication interrompue non reprise sur {} : {}", root.string(), e.what());
      }
    }
  }
}

void complete_publications() { complete_publications(base::paths::stick_mount_roots()); }

}  // namespace tessera::usbexport
