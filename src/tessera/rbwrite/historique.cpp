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

std::shared_ptr<spdlog::logger> log() { return logging::get("tessera.historique"); }

// Backup and journal names begin with the local time "%Y%m%d-%H%M%S".
constexpr std::size_t kStamp = 15;
constexpr std::string_view kEcrit = "écrit";
constexpr std::string_view kIncidentRemise = "remise de la sauvegarde";
constexpr std::string_view kIncidentVerification = "vérification";
constexpr std::string_view kIssueAReprendre = "à reprendre";
constexpr std::string_view kIssueRemise = "sauvegarde remise";
constexpr std::string_view kErreurDifference = "Mismatch";

constexpr std::array<std::pair<Point, std::string_view>, 9> kNomsPoints{{
    {Point::kVerrouille, "verrouille"},
    {Point::kSauvegardeFaite, "sauvegarde-faite"},
    {Point::kRegistreEcrit, "registre-ecrit"},
    {Point::kJournalEcrit, "journal-ecrit"},
    {Point::kBaseRemplacee, "base-remplacee"},
    {Point::kCopieFaite, "copie-faite"},
    {Point::kVerifiee, "verifiee"},
    {Point::kRemiseAvant, "remise-avant"},
    {Point::kAvantRemis, "avant-remis"},
}};

// The first `n` code points of `s` (all of it when shorter).
std::string_view debut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t vus = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (vus == n) break;
      ++vus;
    }
    ++i;
  }
  return s.substr(0, i);
}

// A folder's own name, also when the path ends with a separator.
std::string nom_de(const fs::path& folder) {
  fs::path p = folder;
  while (!p.has_filename() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  return p.filename().string();
}

// The last component of a path text, as a listing matches journals to folders.
std::string dernier_element(std::string_view chemin) {
  while (!chemin.empty() && chemin.back() == '/') chemin.remove_suffix(1);
  const auto slash = chemin.rfind('/');
  return std::string(slash == std::string_view::npos ? chemin : chemin.substr(slash + 1));
}

std::string texte_de(const ordered_json& record, std::string_view cle) {
  const auto it = record.find(cle);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member as stored, or "" when the journal has none.
ordered_json tel_quel(const ordered_json& record, std::string_view cle) {
  const auto it = record.find(cle);
  return it != record.end() ? *it : ordered_json(std::string());
}

std::int64_t nombre_de_changements(const ordered_json& record) {
  const auto it = record.find("changements");
  return it != record.end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
}

// JSON truthiness: absent, null, false, 0, "", [] and {} are false.
bool vrai(const ordered_json& record, std::string_view cle) {
  const auto it = record.find(cle);
  if (it == record.end()) return false;
  const ordered_json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // nlohmann's empty() says false for every text: a text is judged by its own length.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Change records per table, in order of first appearance.
ordered_json tables_de(const ordered_json& record) {
  ordered_json tables = ordered_json::object();
  const auto it = record.find("changements");
  if (it == record.end() || !it->is_array()) return tables;
  for (const auto& change : *it) {
    std::string table = "?";
    if (change.is_object()) {
      if (const auto t = change.find("table"); t != change.end()) {
        table = t->is_string() ? t->get<std::string>() : jsontext::dump(*t, jsontext::stored_utf8());
      }
    }
    auto& compte = tables[table];
    compte = compte.is_null() ? 1 : compte.get<std::int64_t>() + 1;
  }
  return tables;
}

std::int64_t compte(sql::Database& connection, std::string_view requete) {
  const auto rows = connection.query(requete);
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("COUNT sans résultat");
  const auto* n = std::get_if<std::int64_t>(&rows[0][0]);
  if (n == nullptr) throw std::runtime_error("COUNT non entier");
  return *n;
}

// Forwards to the restore's backup operations and signals the moment master.db has been
// replaced, so that a test can stop the process between the two files.
class OpsSurveillees : public rbwrite::BackupOps {
 public:
  OpsSurveillees(rbwrite::BackupOps& base, const fs::path& db, const std::function<void(Point)>& at_point)
      : base_(base), db_(db), at_point_(at_point) {}
  void clone(const fs::path& source, const fs::path& dest) override { base_.clone(source, dest); }
  void copy(const fs::path& source, const fs::path& dest) override { base_.copy(source, dest); }
  void write_new(const fs::path& path, std::string_view data) override { base_.write_new(path, data); }
  void sync_file(const fs::path& path) override { base_.sync_file(path); }
  void sync_dir(const fs::path& dir) override { base_.sync_dir(dir); }
  void rename(const fs::path& from, const fs::path& to) override {
    base_.rename(from, to);
    if (to == db_ && at_point_) at_point_(Point::kBaseRemplacee);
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
  const auto tiret = nom.find('-');
  const std::u32string date = text::to_u32(nom.substr(0, tiret));
  const std::u32string heure = tiret == std::string_view::npos ? std::u32string() : text::to_u32(nom.substr(tiret + 1));
  if (date.size() != 8 || heure.size() < 6) return std::string(nom);
  std::u32string out;
  out += date.substr(0, 4);
  out += U'-';
  out += date.substr(4, 2);
  out += U'-';
  out += date.substr(6, 2);
  out += U' ';
  out += heure.substr(0, 2);
  out += U':';
  out += heure.substr(2, 2);
  out += U':';
  out += heure.substr(4, 2);
  return text::to_utf8(out);
}

std::uintmax_t taille(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) total += fs::file_size(entry.path());
  }
  return total;
}

fs::path registre(const fs::path& backup_dir) { return rbwrite::restorations_file(backup_dir); }

ordered_json lire_registre(const fs::path& backup_dir) {
  try {
    const std::string brut = fsutil::read_file(registre(backup_dir));
    if (!text::is_valid_utf8(brut)) return ordered_json::object();
    ordered_json data = ordered_json::parse(brut);
    return data.is_object() ? data : ordered_json::object();
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

void noter_restauration(const fs::path& backup_dir, std::string_view sauvegarde, std::string_view restauree,
                        std::chrono::system_clock::time_point moment, fsutil::FileOps& ops) {
  ordered_json data = lire_registre(backup_dir);
  ordered_json entree = ordered_json::object();
  entree["restaure"] = std::string(restauree);
  entree["quand"] = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
  data[std::string(sauvegarde)] = std::move(entree);
  // A reader that meets the file mid-rewrite would count it as empty: replaced whole.
  fsutil::write_atomically(registre(backup_dir), jsontext::dump(data, jsontext::stored_utf8()), {}, ops);
}

std::optional<fs::path> trouver(std::string_view nom, const fs::path& backup_dir, const fs::path& db) {
  if (nom.empty()) return std::nullopt;
  if (nom.find('/') != std::string_view::npos || nom.find('\\') != std::string_view::npos ||
      nom.find("..") != std::string_view::npos || nom.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path folder = backup_dir / std::string(nom);
  std::error_code ec;
  if (fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec)) return std::nullopt;
  // "." and the like name the backup folder itself: a backup is one of its children.
  const fs::path racine = fs::weakly_canonical(backup_dir, ec);
  if (ec) return std::nullopt;
  const fs::path resolu = fs::weakly_canonical(folder, ec);
  if (ec || resolu.parent_path() != racine) return std::nullopt;
  const fs::path base = folder / db.filename();
  if (!fsutil::is_file(base) || !fsutil::is_within(backup_dir, base)) return std::nullopt;
  return folder;
}

ordered_json sauvegardes(const fs::path& backup_dir, const fs::path& db) {
  ordered_json liste = ordered_json::array();
  std::error_code ec;
  if (!fs::is_directory(backup_dir, ec)) return liste;
  const fs::path nom_base = db.filename();

  std::vector<std::pair<std::string, fs::path>> candidats;
  for (const auto& entry : fs::directory_iterator(backup_dir)) {
    // A link is never a backup of ours, and `trouver` would not give it back.
    if (entry.is_symlink() || !entry.is_directory()) continue;
    if (!fsutil::is_file(entry.path() / nom_base)) continue;
    candidats.emplace_back(entry.path().filename().string(), entry.path());
  }
  if (candidats.empty()) return liste;
  std::sort(candidats.begin(), candidats.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  const rbwrite::Identity identite = rbwrite::library_identity(db);

  std::map<std::string, std::pair<fs::path, ordered_json>> index;
  for (auto& [chemin, record] : rbbatch::journals(backup_dir)) {
    if (record.empty()) continue;
    std::string cle = dernier_element(texte_de(record, "sauvegarde"));
    index.insert_or_assign(std::move(cle), std::make_pair(chemin, std::move(record)));
  }
  const ordered_json registre_lu = lire_registre(backup_dir);

  for (const auto& [nom, folder] : candidats) {
    std::optional<std::string> source;
    try {
      source = rbwrite::verify_backup_origin(folder, nom_base.string(), identite);
    } catch (const WriteRefused&) {
      continue;  // another library's, or an origin that cannot be read: not offered
    }
    ordered_json entree = ordered_json::object();
    entree["nom"] = nom;
    entree["quand"] = quand(nom);
    entree["taille"] = taille(folder);
    entree["source"] = source ? ordered_json(*source) : ordered_json(nullptr);
    entree["ancienne_sauvegarde"] = !source.has_value();
    if (const auto it = index.find(nom); it != index.end()) {
      const auto& [journal, record] = it->second;
      entree["lot"] = tel_quel(record, "type");
      entree["etat"] = tel_quel(record, "etat");
      entree["lignes"] = nombre_de_changements(record);
      entree["tables"] = tables_de(record);
      entree["journal"] = journal.filename().string();
      entree["vu"] = vrai(record, rbwrite::SEEN_KEY);
    }
    if (const auto it = registre_lu.find(nom); it != registre_lu.end()) entree["avant_restauration"] = *it;
    liste.push_back(std::move(entree));
  }
  return liste;
}

// ---------------------------------------------------------------------------
// Restore preview and destination check

ordered_json to_json(const Comptes& comptes) {
  ordered_json out = ordered_json::object();
  out["morceaux"] = comptes.morceaux;
  out["playlists"] = comptes.playlists;
  return out;
}

Comptes compter(const fs::path& db) {
  fsutil::ScratchDir dossier("tessera-historique-");
  const fs::path copie = dossier.path() / db.filename();
  rekordbox::clone_file(db, copie);
  sql::Database connection = rbwrite::open_database(copie);
  Comptes comptes;
  comptes.morceaux = compte(connection, "SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0");
  comptes.playlists =
      compte(connection, "SELECT COUNT(*) FROM djmdPlaylist WHERE rb_local_deleted = 0 AND Attribute = 0");
  return comptes;
}

ordered_json apercu(const fs::path& folder, const fs::path& db, const fs::path& backup_dir,
                    const rbwrite::ProcessLister& processes) {
  const rbwrite::Identity identite = rbwrite::library_identity(db);
  const std::string nom_base = db.filename().string();
  const std::optional<std::string> source = rbwrite::verify_backup_origin(folder, nom_base, identite);
  const std::string nom = nom_de(folder);
  const std::string_view tampon = debut(nom, kStamp);
  const ordered_json identite_json = ordered_json::array({identite.chemin, identite.dbid});

  ordered_json defaites = ordered_json::array();
  for (const auto& [chemin, record] : rbbatch::journals(backup_dir)) {
    if (record.empty()) continue;
    const std::string fichier = chemin.filename().string();
    if (debut(fichier, kStamp) < tampon) continue;
    if (!texte_de(record, "etat").starts_with(kEcrit)) continue;
    const auto bibliotheque = record.find("bibliotheque");
    if (bibliotheque == record.end() || bibliotheque->is_null()) {
      // A journal without recorded origin belongs to the library its backup comes from.
      const fs::path saved = texte_de(record, "sauvegarde");
      if (saved.empty() || !fsutil::is_file(saved / nom_base)) continue;
      try {
        rbwrite::verify_backup_origin(saved, nom_base, identite);
      } catch (const WriteRefused&) {
        continue;
      }
    } else if (*bibliotheque != identite_json) {
      continue;
    }
    ordered_json entree = ordered_json::object();
    entree["journal"] = fichier;
    entree["lot"] = tel_quel(record, "type");
    entree["quand"] = quand(debut(fichier, kStamp));
    entree["lignes"] = nombre_de_changements(record);
    defaites.push_back(std::move(entree));
  }

  ordered_json out = ordered_json::object();
  out["nom"] = nom;
  out["quand"] = quand(nom);
  out["taille"] = taille(folder);
  out["maintenant"] = to_json(compter(db));
  out["sauvegarde"] = to_json(compter(folder / nom_base));
  out["modifications_defaites"] = std::move(defaites);
  out["source"] = source ? ordered_json(*source) : ordered_json(nullptr);
  out["destination"] = identite.chemin;
  out["ancienne_sauvegarde"] = !source.has_value();
  out["rekordbox_ouvert"] = rbwrite::blocking_programs(processes());
  ordered_json inacheves = ordered_json::array();
  for (const auto& journal : rbbatch::pending(backup_dir)) inacheves.push_back(journal.filename().string());
  out["lot_inacheve"] = std::move(inacheves);
  return out;
}

void verifier_destination(const fs::path& folder, const fs::path& db, bool confirme_ancienne) {
  const auto source = rbwrite::verify_backup_origin(folder, db.filename().string(), rbwrite::library_identity(db));
  if (!source && !confirme_ancienne) throw WriteRefused(std::string(kRefusAncienne));
}

// ---------------------------------------------------------------------------
// Journaled restore

std::string_view nom_point(Point point) {
  for (const auto& [p, nom] : kNomsPoints) {
    if (p == point) return nom;
  }
  return "?";
}

std::optional<Point> point_depuis_nom(std::string_view nom) {
  for (const auto& [p, n] : kNomsPoints) {
    if (n == nom) return p;
  }
  return std::nullopt;
}

ordered_json to_json(const Resultat& resultat) {
  ordered_json out = ordered_json::object();
  out["restauree"] = resultat.restauree;
  out["avant"] = resultat.avant;
  out["quand"] = resultat.quand;
  return out;
}

std::string empreinte(const fs::path& path) { return fsutil::sha256_file(path); }

bool identiques(const fs::path& folder, const fs::path& db) {
  const fs::path xml_sauvegarde = folder / rbwrite::PLAYLISTS_XML;
  if (fs::exists(xml_sauvegarde)) {
    const fs::path xml_vivant = rbwrite::playlists_xml(db);
    if (!fs::exists(xml_vivant)) return false;
    if (fsutil::read_file(xml_vivant) != fsutil::read_file(xml_sauvegarde)) return false;
  }
  return empreinte(folder / db.filename()) == empreinte(db);
}

Resultat restaurer(const fs::path& folder, const fs::path& db, const fs::path& backup_dir, tache::Tache* tache,
                   bool confirme_ancienne, const World& world) {
  fsutil::FileOps& file_ops = world.file_ops != nullptr ? *world.file_ops : fsutil::real_ops();
  rbwrite::BackupOps& backup_ops = world.backup_ops != nullptr ? *world.backup_ops : rbwrite::real_backup_ops();
  const auto point = [&](Point p) {
    if (world.at_point) world.at_point(p);
  };
  // Cancellable steps go through `avancer`, which raises Annulee; from the copy on,
  // cancelling must not stop the restore, so the progress is then given up instead.
  const auto etape = [&](std::string_view texte, bool annulable = true) {
    if (tache == nullptr) return;
    if (annulable) {
      tache->avancer(1, std::string(texte));
      return;
    }
    try {
      tache->avancer(1, std::string(texte));
    } catch (const tache::Annulee&) {
    }
  };

  const std::string nom = nom_de(folder);
  rbbatch::BatchLock verrou(rbbatch::journal_folder(backup_dir));
  point(Point::kVerrouille);
  if (tache != nullptr) tache->avancer(0, std::string(kEtapeFerme));
  rbwrite::check_ready(db, std::nullopt, world.processes);
  if (!rbbatch::pending(backup_dir).empty()) throw WriteRefused(std::string(kRefusInacheve));
  verifier_destination(folder, db, confirme_ancienne);

  etape(kEtapeSauvegarde);
  const fs::path avant = rbwrite::backup(db, backup_dir, world.now, backup_ops);
  point(Point::kSauvegardeFaite);
  noter_restauration(backup_dir, avant.filename().string(), nom, world.now(), file_ops);
  point(Point::kRegistreEcrit);

  const fs::path journal = rbbatch::journal_file(backup_dir, avant, RESTAURATION);
  ordered_json record = ordered_json::object();
  record["type"] = std::string(RESTAURATION);
  // Absolute: the resumption reads these paths back from another run of the program.
  record["sauvegarde"] = fs::absolute(avant).string();
  record["cible"] = fs::absolute(folder).string();
  const rbtx::Fingerprint empreinte_avant = rbtx::fingerprint(db);
  record["avant"] = rbtx::to_json(empreinte_avant);
  record["changements"] = ordered_json::array();
  record["etat"] = std::string(rbbatch::RESTORING);
  rbbatch::save_journal(journal, record, file_ops);
  point(Point::kJournalEcrit);

  try {
    etape(kEtapeRemise);
  } catch (const tache::Annulee&) {
    record["etat"] = std::string(kEtatAnnulee);
    rbbatch::save_journal(journal, record, file_ops);
    throw;
  }

  OpsSurveillees ops_copie(backup_ops, db, world.at_point);
  try {
    rbwrite::restore(folder, db, std::nullopt, ops_copie, world.processes);
  } catch (...) {
    const std::exception_ptr erreur = std::current_exception();
    incidents::noter(backup_dir, RESTAURATION, kIncidentRemise, erreur, kIssueAReprendre);
    // master.db replaced but the playlist file not: rekordbox must not meet that pair, so
    // the state from before goes back; the journal stays for the resumption either way.
    try {
      const fs::path base_cible = folder / db.filename();
      const std::string maintenant = empreinte(db);
      if (maintenant != empreinte_avant.sha256 && maintenant == empreinte(base_cible)) {
        rbwrite::restore(avant, db, std::nullopt, backup_ops, world.processes);
      }
    } catch (const std::exception& e) {
      log()->warn("État d'avant non remis après l'échec d'une restauration : {}", e.what());
    }
    std::string classe = "exception";
    try {
      std::rethrow_exception(erreur);
    } catch (const std::exception& e) {
      classe = incidents::nom_erreur(e);
    } catch (...) {
    }
    std::throw_with_nested(
        WriteRefused(std::string(kCopieInterrompue) + classe + std::string(kCopieInterrompueFin)));
  }
  point(Point::kCopieFaite);

  etape(kEtapeVerification, false);
  if (identiques(folder, db)) {
    point(Point::kVerifiee);
    record["etat"] = std::string(rbbatch::RESTORED);
    record["apres"] = rbtx::to_json(rbtx::fingerprint(db));
    record[std::string(rbwrite::SEEN_KEY)] = rbtx::stamp(world.now());
    rbbatch::save_journal(journal, record, file_ops);
    etape(kEtapeTermine, false);
    return Resultat{nom, avant.filename().string(), quand(nom)};
  }

  point(Point::kRemiseAvant);
  rbwrite::restore(avant, db, std::nullopt, backup_ops, world.processes);
  // The journal may only say that the state from before is back once that is proven.
  if (!identiques(avant, db)) throw WriteRefused(std::string(kRefusAvantNonRemis));
  point(Point::kAvantRemis);
  record["etat"] = std::string(kEtatDefaite);
  rbbatch::save_journal(journal, record, file_ops);
  incidents::noter(backup_dir, RESTAURATION, kIncidentVerification, kErreurDifference, kIssueRemise);
  throw WriteRefused(std::string(kRefusDifferente));
}

}  // namespace tessera::historique
