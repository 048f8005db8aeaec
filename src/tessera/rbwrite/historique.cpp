/*
 * Lists the library's backups, previews what going back to one would undo, and puts one back.
 * sauvegardes joins the backup folders, the batch journals and the registry of restores; apercu
 * works from the folders and journals. restaurer holds the batch lock while it backs up the
 * current state, notes it in the registry, writes a journal, copies the chosen backup over the
 * library and compares the two. After a mismatch or a failed copy it tries to return to the state
 * from before. The journal's "etat" records how far things got, so its writes must keep their
 * order.
 */
#include "tessera/rbwrite/historique.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_truth.hpp"
#include "base/failure.hpp"
#include "base/fsutil.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace tessera::historique {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.historique"); }

// Backup and journal names begin with the local time "%Y%m%d-%H%M%S".
constexpr std::size_t kStamp = 15;
// Compared as a prefix of a journal's "etat", so states that add words after it count as written
// too.
constexpr std::string_view kWritten = "écrit";
constexpr std::string_view kIncidentPutBack = "remise de la sauvegarde";
constexpr std::string_view kIncidentVerification = "vérification";
constexpr std::string_view kOutcomeToResume = "à reprendre";
constexpr std::string_view kOutcomeBackupBack = "sauvegarde remise";
constexpr std::string_view kMismatchError = "Mismatch";

// point_name and point_from_name both read this table, so a new Point needs a row here and a
// larger array size; without a row its name comes out as "?".
constexpr std::array<std::pair<Point, std::string_view>, 9> kPointNames{{
    {Point::kLocked, "verrouille"},
    {Point::kBackupMade, "sauvegarde-faite"},
    {Point::kRegistryWritten, "registre-ecrit"},
    {Point::kJournalWritten, "journal-ecrit"},
    {Point::kDatabaseReplaced, "base-remplacee"},
    {Point::kCopyDone, "copie-faite"},
    {Point::kVerified, "verifiee"},
    {Point::kPuttingBeforeBack, "remise-avant"},
    {Point::kBeforePutBack, "avant-remis"},
}};

// The first `n` code points of `s` (all of it when shorter).
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < s.size()) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops on the
    // first byte of character n + 1, so the cut never splits one: "é-x" with n = 1 gives the two
    // bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return s.substr(0, i);
}

// A folder's own name, also when the path ends with a separator.
std::string name_of(const fs::path& folder) {
  // A path such as "backups/20240131-120000/" has an empty filename, so the walk goes up until a
  // name appears; the comparison with the parent ends it at the root.
  fs::path p = folder;
  while (!p.has_filename() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  return p.filename().string();
}

// The last component of a path text, as a listing matches journals to folders.
std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

using base::jsontext::text_member;

// A member as stored, or "" when the journal has none.
ordered_json as_stored(const ordered_json& record, std::string_view key) {
  const auto it = record.find(key);
  return it != record.end() ? *it : ordered_json(std::string());
}

std::int64_t change_count(const ordered_json& record) {
  const auto it = record.find("changements");
  return it != record.end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
}

// JSON truthiness: absent, null, false, 0, "", [] and {} are false.
bool truthy(const ordered_json& record, std::string_view key) {
  const auto it = record.find(key);
  return it != record.end() && base::jsontext::truthy(*it);
}

// Change records per table, in order of first appearance.
ordered_json tables_of(const ordered_json& record) {
  ordered_json tables = ordered_json::object();
  const auto it = record.find("changements");
  if (it == record.end() || !it->is_array()) return tables;
  for (const auto& change : *it) {
    // Changes that are not objects or carry no table are counted together under "?", so the
    // figures add up to change_count.
    std::string table = "?";
    if (change.is_object()) {
      if (const auto t = change.find("table"); t != change.end()) {
        table = t->is_string() ? t->get<std::string>() : base::jsontext::dump(*t, base::jsontext::stored_utf8());
      }
    }
    // The subscript creates a null member on first sight, which becomes 1. Two changes in djmdCue
    // and one in djmdContent give {"djmdCue": 2, "djmdContent": 1}.
    auto& count = tables[table];
    count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
  }
  return tables;
}

std::int64_t count_rows(base::sql::Database& connection, std::string_view statement) {
  const auto rows = connection.query(statement);
  // A failed count throws instead of giving 0, which the preview would show as an empty library.
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("COUNT sans résultat");
  const auto* n = std::get_if<std::int64_t>(&rows[0][0]);
  if (n == nullptr) throw std::runtime_error("COUNT non entier");
  return *n;
}

// Forwards to the restore's backup operations and signals the moment master.db has been
// replaced, so that a test can stop the process between the two files.
class WatchedOps : public rbwrite::BackupOps {
 public:
  // Keeps references to its arguments, which must outlive it; restaurer passes objects that live
  // until it returns.
  WatchedOps(rbwrite::BackupOps& base, const fs::path& db, const std::function<void(Point)>& at_point)
      : base_(base), db_(db), at_point_(at_point) {}
  void clone(const fs::path& source, const fs::path& dest) override { base_.clone(source, dest); }
  void copy(const fs::path& source, const fs::path& dest) override { base_.copy(source, dest); }
  void write_new(const fs::path& path, std::string_view data) override { base_.write_new(path, data); }
  void sync_file(const fs::path& path) override { base_.sync_file(path); }
  void sync_dir(const fs::path& dir) override { base_.sync_dir(dir); }
  void rename(const fs::path& from, const fs::path& to) override {
    base_.rename(from, to);
    // Signalled only after the rename has succeeded and only when the target equals db; a rename
    // onto another file gives no signal.
    if (to == db_ && at_point_) at_point_(Point::kDatabaseReplaced);
  }
  void remove(const fs::path& path) noexcept override { base_.remove(path); }

 private:
  rbwrite::BackupOps& base_;
  const fs::path& db_;
  const std::function<void(Point)>& at_point_;
};

}  // namespace

const std::string POLITIQUE =
    "Quillmarsh garde la toute première sauvegarde, la première de chaque jour pendant " +
    std::to_string(rbwrite::KEPT_DAYS) + " jours, les " + std::to_string(rbwrite::KEPT_BACKUPS) +
    " dernières, et toutes celles d'une modification que tu n'as pas encore confirmée « vue dans rekordbox ». "
    "Les autres sont effacées après chaque nouvelle modification.";

// ---------------------------------------------------------------------------
// Backup history

std::string quand(std::string_view nom) {
  const auto dash = nom.find('-');
  const std::u32string date = base::text::to_u32(nom.substr(0, dash));
  const std::u32string time_part =
      dash == std::string_view::npos ? std::u32string() : base::text::to_u32(nom.substr(dash + 1));
  // Only lengths are tested, counted in code points, not digits. "20240131-235959-2" gives
  // "2024-01-31 23:59:59", the part past six characters being dropped, while "notes" comes back
  // unchanged.
  if (date.size() != 8 || time_part.size() < 6) return std::string(nom);
  std::u32string out;
  out += date.substr(0, 4);
  out += U'-';
  out += date.substr(4, 2);
  out += U'-';
  out += date.substr(6, 2);
  out += U' ';
  out += time_part.substr(0, 2);
  out += U':';
  out += time_part.substr(2, 2);
  out += U':';
  out += time_part.substr(4, 2);
  return base::text::to_utf8(out);
}

std::uintmax_t taille(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) total += fs::file_size(entry.path());
  }
  return total;
}

fs::path registre(const fs::path& backup_dir) { return rbwrite::restorations_file(backup_dir); }

// A failure, from a missing file to bad UTF-8 or a root that is not an object, gives an empty
// object, so callers look names up without handling errors.
ordered_json lire_registre(const fs::path& backup_dir) {
  try {
    const std::string raw = base::fsutil::read_file(registre(backup_dir));
    if (!base::text::is_valid_utf8(raw)) return ordered_json::object();
    ordered_json data = base::jsontext::parse<ordered_json>(raw);
    return data.is_object() ? data : ordered_json::object();
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

void note_restore(const fs::path& backup_dir, std::string_view sauvegarde, std::string_view restauree,
                  std::chrono::system_clock::time_point moment, base::fsutil::FileOps& ops) {
  // The whole registry is read, changed and rewritten, so calls must not overlap; restaurer makes
  // its call under the batch lock. The key is the backup made just before a restore, and a second
  // note under the same name replaces the first.
  ordered_json data = lire_registre(backup_dir);
  ordered_json item = ordered_json::object();
  item["restaure"] = std::string(restauree);
  item["quand"] = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
  data[std::string(sauvegarde)] = std::move(item);
  // A reader that meets the file mid-rewrite would count it as empty: replaced whole.
  base::fsutil::write_atomically(registre(backup_dir), base::jsontext::dump(data, base::jsontext::stored_utf8()), {}, ops);
}

std::optional<fs::path> trouver(std::string_view nom, const fs::path& backup_dir, const fs::path& db) {
  if (nom.empty()) return std::nullopt;
  // The name must be a single path component. A NUL is refused because system calls would stop
  // reading the path there.
  if (nom.find('/') != std::string_view::npos || nom.find('\\') != std::string_view::npos ||
      nom.find("..") != std::string_view::npos || nom.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path folder = backup_dir / std::string(nom);
  std::error_code ec;
  if (fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec)) return std::nullopt;
  // "." and the like name the backup folder itself: a backup is one of its children.
  const fs::path root = fs::weakly_canonical(backup_dir, ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  // With "." the folder resolves to the backup folder itself, whose parent lies one level higher,
  // so the test fails and no backup is returned.
  if (ec || resolved.parent_path() != root) return std::nullopt;
  const fs::path base = folder / db.filename();
  if (!base::fsutil::is_file(base) || !base::fsutil::is_within(backup_dir, base)) return std::nullopt;
  return folder;
}

ordered_json sauvegardes(const fs::path& backup_dir, const fs::path& db) {
  ordered_json listing = ordered_json::array();
  std::error_code ec;
  if (!fs::is_directory(backup_dir, ec)) return listing;
  const fs::path db_name = db.filename();

  std::vector<std::pair<std::string, fs::path>> candidates;
  for (const auto& entry : fs::directory_iterator(backup_dir)) {
    // A link is never a backup of ours, and `trouver` would not give it back.
    if (entry.is_symlink() || !entry.is_directory()) continue;
    if (!base::fsutil::is_file(entry.path() / db_name)) continue;
    candidates.emplace_back(entry.path().filename().string(), entry.path());
  }
  if (candidates.empty()) return listing;
  // Names begin with the time, so descending text order puts the newest first.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  const rbwrite::Identity identity = rbwrite::library_identity(db);

  std::map<std::string, std::pair<fs::path, ordered_json>> index;
  for (auto& [journal_path, record] : rbbatch::journals(backup_dir)) {
    if (record.empty()) continue;
    // Matched by folder name alone, so backups still find their journals after the backup folder
    // has been moved. If two journals name the same backup, the last one read wins.
    std::string key = last_component(text_member(record, "sauvegarde"));
    index.insert_or_assign(std::move(key), std::make_pair(journal_path, std::move(record)));
  }
  const ordered_json registry = lire_registre(backup_dir);

  for (const auto& [nom, folder] : candidates) {
    std::optional<std::string> source;
    try {
      source = rbwrite::verify_backup_origin(folder, db_name.string(), identity);
    } catch (const WriteRefused&) {
      continue;  // another library's, or an origin that cannot be read: not offered
    }
    ordered_json item = ordered_json::object();
    item["nom"] = nom;
    item["quand"] = quand(nom);
    item["taille"] = taille(folder);
    item["source"] = source ? ordered_json(*source) : ordered_json(nullptr);
    // No source means that the backup records no origin; verifier_destination wants a confirmation
    // before such a backup is restored.
    item["ancienne_sauvegarde"] = !source.has_value();
    if (const auto it = index.find(nom); it != index.end()) {
      const auto& [journal, record] = it->second;
      item["lot"] = as_stored(record, "type");
      item["etat"] = as_stored(record, "etat");
      item["lignes"] = change_count(record);
      item["tables"] = tables_of(record);
      item["journal"] = journal.filename().string();
      item["vu"] = truthy(record, rbwrite::SEEN_KEY);
    }
    // Set for a backup that was made just before a restore; it holds what note_restore wrote.
    if (const auto it = registry.find(nom); it != registry.end()) item["avant_restauration"] = *it;
    listing.push_back(std::move(item));
  }
  return listing;
}

// ---------------------------------------------------------------------------
// Restore preview and destination check

ordered_json to_json(const Counts& counts) {
  ordered_json out = ordered_json::object();
  out["morceaux"] = counts.morceaux;
  out["playlists"] = counts.playlists;
  return out;
}

Counts compter(const fs::path& db) {
  base::fsutil::ScratchDir scratch("tessera-historique-");
  const fs::path copy_path = scratch.path() / db.filename();
  rbwrite::working_copy(db, copy_path, base::fsutil::scratch_root());
  base::fsutil::make_private(copy_path);
  base::sql::Database connection = rbwrite::open_database(copy_path);
  Counts counts;
  counts.morceaux = count_rows(connection, "SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0");
  counts.playlists =
      count_rows(connection, "SELECT COUNT(*) FROM djmdPlaylist WHERE rb_local_deleted = 0 AND Attribute = 0");
  return counts;
}

ordered_json apercu(const fs::path& folder, const fs::path& db, const fs::path& backup_dir,
                    const rbwrite::ProcessLister& processes) {
  const rbwrite::Identity identity = rbwrite::library_identity(db);
  const std::string db_name = db.filename().string();
  const std::optional<std::string> source = rbwrite::verify_backup_origin(folder, db_name, identity);
  const std::string nom = name_of(folder);
  const std::string_view own_stamp = first_code_points(nom, kStamp);
  const ordered_json identity_json = ordered_json::array({identity.chemin, identity.dbid});

  ordered_json undone = ordered_json::array();
  for (const auto& [journal_path, record] : rbbatch::journals(backup_dir)) {
    if (record.empty()) continue;
    const std::string file_name = journal_path.filename().string();
    // Fixed-width stamps compare as text in time order. For a backup stamped 20240131-120000, a
    // journal of 20240131-115959 is older and skipped, while one of 20240131-120000 or later
    // stays: the change made right after this backup is undone with the rest.
    if (first_code_points(file_name, kStamp) < own_stamp) continue;
    if (!text_member(record, "etat").starts_with(kWritten)) continue;
    const auto library = record.find("bibliotheque");
    if (library == record.end() || library->is_null()) {
      // A journal without recorded origin belongs to the library its backup comes from.
      const fs::path saved = text_member(record, "sauvegarde");
      // An empty path would make the file test look for db_name in the current directory.
      if (saved.empty() || !base::fsutil::is_file(saved / db_name)) continue;
      try {
        rbwrite::verify_backup_origin(saved, db_name, identity);
      } catch (const WriteRefused&) {
        continue;
      }
    } else if (*library != identity_json) {
      continue;
    }
    ordered_json item = ordered_json::object();
    item["journal"] = file_name;
    item["lot"] = as_stored(record, "type");
    item["quand"] = quand(first_code_points(file_name, kStamp));
    item["lignes"] = change_count(record);
    undone.push_back(std::move(item));
  }

  ordered_json out = ordered_json::object();
  out["nom"] = nom;
  out["quand"] = quand(nom);
  out["taille"] = taille(folder);
  out["maintenant"] = to_json(compter(db));
  out["sauvegarde"] = to_json(compter(folder / db_name));
  out["modifications_defaites"] = std::move(undone);
  out["source"] = source ? ordered_json(*source) : ordered_json(nullptr);
  out["destination"] = identity.chemin;
  out["ancienne_sauvegarde"] = !source.has_value();
  // Only reported here, like the unfinished journals below: restaurer checks both again under its
  // lock, since either can change after the preview.
  out["rekordbox_ouvert"] = rbwrite::blocking_programs(processes());
  ordered_json unfinished = ordered_json::array();
  for (const auto& journal : rbbatch::pending(backup_dir)) unfinished.push_back(journal.filename().string());
  out["lot_inacheve"] = std::move(unfinished);
  return out;
}

void verifier_destination(const fs::path& folder, const fs::path& db, bool confirme_ancienne) {
  const auto source = rbwrite::verify_backup_origin(folder, db.filename().string(), rbwrite::library_identity(db));
  // The confirmation covers only a backup without recorded origin; one known to come from another
  // library has already been refused above, confirmed or not.
  if (!source && !confirme_ancienne) throw WriteRefused(std::string(kOldBackupRefusal));
}

// ---------------------------------------------------------------------------
// Journaled restore

std::string_view point_name(Point point) {
  for (const auto& [p, nom] : kPointNames) {
    if (p == point) return nom;
  }
  return "?";
}

std::optional<Point> point_from_name(std::string_view nom) {
  for (const auto& [p, n] : kPointNames) {
    if (n == nom) return p;
  }
  return std::nullopt;
}

ordered_json to_json(const Result& resultat) {
  ordered_json out = ordered_json::object();
  out["restauree"] = resultat.restauree;
  out["avant"] = resultat.avant;
  out["quand"] = resultat.quand;
  return out;
}

std::string empreinte(const fs::path& path) { return base::fsutil::sha256_file(path); }

bool identiques(const fs::path& folder, const fs::path& db) {
  // A backup without the playlist file is judged on the database alone. Otherwise the two playlist
  // files must match byte for byte, and a live library lacking its own counts as different.
  const fs::path backup_xml = folder / rbwrite::PLAYLISTS_XML;
  if (fs::exists(backup_xml)) {
    const fs::path live_xml = rbwrite::playlists_xml(db);
    if (!fs::exists(live_xml)) return false;
    if (base::fsutil::read_file(live_xml) != base::fsutil::read_file(backup_xml)) return false;
  }
  return empreinte(folder / db.filename()) == empreinte(db);
}

Result restaurer(const fs::path& folder, const fs::path& db, const fs::path& backup_dir, tache::Tache* tache,
                 bool confirme_ancienne, const World& world) {
  base::fsutil::FileOps& file_ops = world.file_ops != nullptr ? *world.file_ops : base::fsutil::real_ops();
  rbwrite::BackupOps& backup_ops = world.backup_ops != nullptr ? *world.backup_ops : rbwrite::real_backup_ops();
  const auto point = [&](Point p) {
    if (world.at_point) world.at_point(p);
  };
  // Cancellable steps go through `avancer`, which raises Annulee; from the copy on,
  // cancelling must not stop the restore, so the progress is then given up instead.
  const auto step = [&](std::string_view label, bool cancellable = true) {
    if (tache == nullptr) return;
    if (cancellable) {
      tache->avancer(1, std::string(label));
      return;
    }
    try {
      tache->avancer(1, std::string(label));
    } catch (const tache::Annulee&) {
    }
  };

  const std::string nom = name_of(folder);
  // Held until the function returns or throws, so no batch can slip in between the checks, the
  // backup, the copy and a possible putting back.
  rbbatch::BatchLock lock(rbbatch::journal_folder(backup_dir));
  point(Point::kLocked);
  if (tache != nullptr) tache->avancer(0, std::string(kStepClosed));
  rbwrite::check_ready(db, std::nullopt, world.processes);
  // Tested before this call's own journal exists, so whatever is found here was left by an earlier
  // operation.
  if (!rbbatch::pending(backup_dir).empty()) throw WriteRefused(std::string(kUnfinishedRefusal));
  verifier_destination(folder, db, confirme_ancienne);

  step(kStepBackup);
  // Both put-back paths below restore this backup, so it has to exist before the library is
  // touched.
  const fs::path avant = rbwrite::backup(db, backup_dir, world.now, backup_ops);
  point(Point::kBackupMade);
  note_restore(backup_dir, avant.filename().string(), nom, world.now(), file_ops);
  point(Point::kRegistryWritten);

  const fs::path journal = rbbatch::journal_file(backup_dir, avant, RESTAURATION);
  ordered_json record = ordered_json::object();
  record["type"] = std::string(RESTAURATION);
  // Absolute: the resumption reads these paths back from another run of the program.
  record["sauvegarde"] = fs::absolute(avant).string();
  record["cible"] = fs::absolute(folder).string();
  // Taken before the copy; the failure path compares its sha256 to learn whether the database was
  // replaced.
  const rbtx::Fingerprint fingerprint_before = rbtx::fingerprint(db);
  record["avant"] = rbtx::to_json(fingerprint_before);
  record["changements"] = ordered_json::array();
  record["etat"] = std::string(rbbatch::RESTORING);
  // On disk before the library changes, so a process stopped during the copy leaves a journal that
  // names both the backup to put in place and the state from before.
  rbbatch::save_journal(journal, record, file_ops);
  point(Point::kJournalWritten);

  try {
    step(kStepPutBack);
  } catch (const tache::Annulee&) {
    // Last point where cancelling counts. The library is still unchanged, so closing the journal
    // is enough; left at RESTORING, it would describe a restore still under way.
    record["etat"] = std::string(kCancelledState);
    rbbatch::save_journal(journal, record, file_ops);
    throw;
  }

  WatchedOps watched_ops(backup_ops, db, world.at_point);
  // Declared before the copy and alive until the function ends, so its scope covers success,
  // failure and both put-backs.
  const rbbatch::WrittenOnExit written(world.written);
  try {
    rbwrite::restore(folder, db, std::nullopt, watched_ops, world.processes);
  } catch (...) {
    // Kept because the handler below catches exceptions of its own, while the incident and the
    // final message must speak of this one.
    const std::exception_ptr error = std::current_exception();
    incidents::noter(backup_dir, RESTAURATION, kIncidentPutBack, error, kOutcomeToResume);
    // master.db replaced but the playlist file not: rekordbox must not meet that pair, so
    // the state from before goes back; the journal stays for the resumption either way.
    try {
      const fs::path target_db = folder / db.filename();
      const std::string current = empreinte(db);
      // Both tests are needed. A hash equal to the one from before means there is nothing to put
      // back; a hash that matches neither state is not the half-done restore this step undoes, so
      // the file is left alone.
      if (current != fingerprint_before.sha256 && current == empreinte(target_db)) {
        rbwrite::restore(avant, db, std::nullopt, backup_ops, world.processes);
      }
    } catch (const std::exception& e) {
      log()->warn("État d'avant non remis après l'échec d'une restauration : {}", e.what());
    }
    // The inner handler has ended by now, so the exception nested here is the one that stopped the
    // copy.
    std::throw_with_nested(WriteRefused(std::string(kCopyInterrupted) + base::failure::reason(error) +
                                        std::string(kCopyInterruptedEnd)));
  }
  point(Point::kCopyDone);

  // Cancelling is ignored from here on: the library has changed and must be either confirmed or
  // put back.
  step(kStepVerification, false);
  if (identiques(folder, db)) {
    point(Point::kVerified);
    record["etat"] = std::string(rbbatch::RESTORED);
    record["apres"] = rbtx::to_json(rbtx::fingerprint(db));
    // Marked as seen straight away, so sauvegardes lists the backup this journal names with "vu"
    // true.
    record[std::string(rbwrite::SEEN_KEY)] = rbtx::stamp(world.now());
    rbbatch::save_journal(journal, record, file_ops);
    step(kStepDone, false);
    return Result{nom, avant.filename().string(), quand(nom)};
  }

  point(Point::kPuttingBeforeBack);
  // If this throws, the journal keeps its RESTORING state. backup_ops is used directly, so
  // kDatabaseReplaced is not signalled for the putting back.
  rbwrite::restore(avant, db, std::nullopt, backup_ops, world.processes);
  // The journal may only say that the state from before is back once that is proven.
  if (!identiques(avant, db)) throw WriteRefused(std::string(kBeforeNotBackRefusal));
  point(Point::kBeforePutBack);
  record["etat"] = std::string(kUndoneState);
  rbbatch::save_journal(journal, record, file_ops);
  incidents::noter(backup_dir, RESTAURATION, kIncidentVerification, kMismatchError, kOutcomeBackupBack);
  // The library is back as it was, yet the requested restore failed, so the caller gets an
  // exception and no Result.
  throw WriteRefused(std::string(kMismatchRefusal));
}

}  // namespace tessera::historique
