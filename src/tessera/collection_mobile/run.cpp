// The sync run: sign-in check, rows, journal, account index, decisions and writes, report.
#include <filesystem>
#include <system_error>

#include "base/sqlite.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::collection_mobile {
namespace {

ordered_json entry(const std::string& source, std::int64_t noeud, const std::string& nom, const std::string& raison) {
  ordered_json out = ordered_json::object();
  out["source"] = source;
  out["noeud"] = noeud;
  out["nom"] = nom;
  out["raison"] = raison;
  return out;
}

ordered_json message(const char* phase, std::int64_t fait, std::int64_t total, const std::string& nom) {
  ordered_json out = ordered_json::object();
  out["phase"] = phase;
  out["fait"] = fait;
  out["total"] = total;
  out["nom"] = nom;
  return out;
}

bool missing_table(const compte::CompteErreur& e) {
  if (e.pg_code) return *e.pg_code == "PGRST205" || *e.pg_code == "42P01";
  return e.http_status && *e.http_status == 404;
}

}  // namespace

std::mutex& lock() {
  static std::mutex instance;
  return instance;
}

std::unique_lock<std::mutex> take_lock() {
  std::unique_lock<std::mutex> held(lock(), std::try_to_lock);
  if (!held.owns_lock()) throw SyncError(std::string(kBusy));
  return held;
}

Appeler session(compte::Compte& compte, const std::string& uid) {
  const std::optional<std::string> token = compte.jeton();
  const std::optional<std::string> stored = compte.uid();
  if (!token || token->empty() || stored != uid) throw compte::CompteErreur(std::string(kReconnect));
  return [http = compte.http(), token = *token](const std::string& method, const std::string& path,
                                                const std::optional<ordered_json>& body) {
    return http(method, path, body, token);
  };
}

ordered_json effectuer(compte::Compte& compte, bool publier, const Progress& progress, const World& given) {
  const World world = complete(given);
  const std::optional<std::string> uid = compte.uid();
  // Without a user id nobody is signed in on this Mac.
  if (!uid || uid->empty()) throw compte::CompteErreur(std::string(compte::kSignInMessage));
  const Appeler appeler = session(compte, *uid);
  CatalogueLu lu = catalogue(world);
  Preparation prepared = preparer(lu.catalogue, lu.smart, *uid, compte.appareil_id(), world);
  const std::string& lib = prepared.lib;
  Lignes& lignes = prepared.lignes;
  ordered_json bilan = std::move(prepared.stats);
  bilan["modifications"] = 0;
  bilan["a_creer"] = 0;
  bilan["a_actualiser"] = 0;
  bilan["a_retirer"] = 0;
  bilan["publies"] = 0;
  bilan["inchanges"] = 0;
  bilan["conflits"] = ordered_json::array();
  bilan["erreurs"] = ordered_json::array();
  bilan["avertissements"] = ordered_json::array();
  for (const auto& [id, warning] : lu.smart)
    if (!warning.empty()) bilan["avertissements"].push_back(warning);
  bilan["catalogue_disponible"] = true;
  bilan["termine"] = false;
  bilan["fiches_a_enrichir"] = 0;
  bilan["fiches_enrichies"] = 0;
  const Key manifest_key{std::string(INDEX), lib, 0};
  Ligne manifeste = *lignes.take(manifest_key);

  sql::Database conn = journal(world);
  const Memos memos = references(conn, lib);

  Revisions revs;
  try {
    revs = revisions(appeler, lib, PLAYLISTS);
    try {
      for (const auto& [key, rev] : revisions(appeler, lib, INDEX)) revs[key] = rev;
    } catch (const compte::CompteErreur& e) {
      if (!missing_table(e)) throw;
      bilan["catalogue_disponible"] = false;
      bilan["erreurs"].push_back(entry(lib, 0, "Catalogue",
                                       "Les dossiers, les playlists intelligentes et les titres hors playlist attendent "
                                       "la mise à jour du serveur."));
      lignes.keep_if([](const Ligne& row) { return row.table == PLAYLISTS; });
    }
  } catch (const std::invalid_argument& e) {
    bilan["erreurs"].push_back(entry(lib, 0, "Collection rekordbox", e.what()));
    return bilan;
  } catch (const compte::CompteErreur& e) {
    bilan["erreurs"].push_back(entry(lib, 0, "Collection rekordbox", e.what()));
    return bilan;
  } catch (const std::system_error& e) {
    bilan["erreurs"].push_back(entry(lib, 0, "Collection rekordbox", e.what()));
    return bilan;
  }

  if (!memos.empty() && lu.catalogue.tracks.empty() && lu.catalogue.nodes.empty()) {
    bilan["conflits"].push_back(
        entry(lib, 0, "Collection rekordbox", "La collection locale est vide. Le dernier partage est conservé."));
    return bilan;
  }

  for (const auto& [key, memo] : memos.entries) {
    if (lignes.find(key) || key == manifest_key || !revs.count(key) || memo.retire) continue;
    ordered_json donnees = ordered_json::object();
    donnees["nom"] = memo.nom;
    donnees["dossier"] = ordered_json::array();
    donnees["morceaux"] = ordered_json::array();
    lignes.add(Ligne{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::move(donnees), memo.pid, true});
  }
  if (bilan["catalogue_disponible"].get<bool>()) lignes.add(std::move(manifeste));

  const auto total = static_cast<std::int64_t>(lignes.size());
  std::int64_t index = 0;
  const auto problems = [&] { return !bilan["erreurs"].empty() || !bilan["conflits"].empty(); };
  bool stopped = false;
  for (const Ligne& row : lignes) {
    ++index;
    const std::string nom = row.donnees.at("nom").get<std::string>();
    if (progress) progress(message(publier ? "envoi" : "apercu", index - 1, total, nom));
    if (publier && (row.cle() == manifest_key || row.retrait) && problems()) continue;
    try {
      const std::string empreinte = hash(row.donnees);
      const auto rev_found = revs.find(row.cle());
      const std::optional<std::int64_t> current =
          rev_found == revs.end() ? std::nullopt : std::optional(rev_found->second);
      Decision d = decision(appeler, row, empreinte, memos.find(row.cle()), current, *uid, world);
      if (d.action == "creer" || d.action == "actualiser" || d.action == "retirer") {
        bilan["a_" + d.action] = bilan["a_" + d.action].get<std::int64_t>() + 1;
        bilan["modifications"] = bilan["modifications"].get<std::int64_t>() + 1;
        if (publier) {
          const std::int64_t written = ecrire(appeler, lib, row, d.action, d.revision);
          retenir(conn, lib, row, written, empreinte, world);
          revs[row.cle()] = written;
          bilan["publies"] = bilan["publies"].get<std::int64_t>() + 1;
        }
      } else {
        bilan["inchanges"] = bilan["inchanges"].get<std::int64_t>() + 1;
        if (publier && d.revision) {
          if (d.action == "adopter") {
            retenir(conn, lib, row, *d.revision, empreinte, world);
          } else if (d.action == "inchange" && !row.pid.empty() && !row.retrait &&
                     base_xml(row, world) != d.revision) {
            retenir(conn, lib, row, *d.revision, empreinte, world);
          }
        }
      }
    } catch (const Conflit& e) {
      bilan["conflits"].push_back(entry(row.source, row.noeud, nom, e.what()));
    } catch (const std::invalid_argument& e) {
      bilan["erreurs"].push_back(entry(row.source, row.noeud, nom, e.what()));
      stopped = true;
    } catch (const compte::CompteErreur& e) {
      bilan["erreurs"].push_back(entry(row.source, row.noeud, nom, e.what()));
      stopped = true;
    } catch (const std::system_error& e) {
      bilan["erreurs"].push_back(entry(row.source, row.noeud, nom, e.what()));
      stopped = true;
    } catch (const sql::Error& e) {
      bilan["erreurs"].push_back(entry(row.source, row.noeud, nom, e.what()));
      stopped = true;
    }
    if (stopped) break;
  }
  if (problems()) return bilan;

  FichesPreparees fiches;
  if (world.preparer_fiches) fiches = world.preparer_fiches(conn, lib, lu.fiches, publier, progress);
  bilan["fichiers_a_lire"] = fiches.fichiers_a_lire;
  bilan["fiches_a_enrichir"] = fiches.a_envoyer.size();
  if (publier) {
    retenir_tags(conn, lib, lu.catalogue.tracks);
    try {
      if (world.publier_fiches)
        world.publier_fiches(conn, appeler, lib, revs, fiches.a_envoyer, fiches.a_retirer, bilan, progress);
    } catch (const compte::CompteErreur& e) {
      std::string text = e.what();
      if (e.pg_code == "40001")
        text = "Une fiche a changé de version. Relis les modifications du compte puis synchronise à nouveau.";
      else if (e.pg_code == "PGRST202" || e.pg_code == "42883")
        text = "Le serveur doit être mis à jour pour recevoir les tags privés.";
      bilan["erreurs"].push_back(entry(lib, 0, "Fiches privées", text));
    } catch (const std::invalid_argument& e) {
      bilan["erreurs"].push_back(entry(lib, 0, "Fiches privées", e.what()));
    } catch (const std::system_error& e) {
      bilan["erreurs"].push_back(entry(lib, 0, "Fiches privées", e.what()));
    } catch (const sql::Error& e) {
      bilan["erreurs"].push_back(entry(lib, 0, "Fiches privées", e.what()));
    }
  }
  const bool termine = !problems();
  bilan["termine"] = termine;
  if (progress) progress(message(termine ? "termine" : "interrompu", index, total, ""));
  return bilan;
}

ordered_json apercu_collection(compte::Compte& compte, const World& world) {
  return effectuer(compte, false, {}, world);
}

ordered_json synchroniser_collection(compte::Compte& compte, const Progress& progress, const World& world) {
  const auto held = take_lock();
  return effectuer(compte, true, progress, world);
}

ordered_json apercu_collection(compte::Compte& compte) { return apercu_collection(compte, World{}); }

ordered_json synchroniser_collection(compte::Compte& compte, const Progress& progress) {
  return synchroniser_collection(compte, progress, World{});
}

}  // namespace tessera::collection_mobile
