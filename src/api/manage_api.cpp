#include "api/manage_api.hpp"
#include "api/manage_usb.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "api/manage_enrichment.hpp"
#include "api/manage_review.hpp"
#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/json_truth.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/core/tache.hpp"
#include "base/logging.hpp"
#include "tessera/filing/mytags.hpp"
#include "tessera/manager/manage_history.hpp"
#include "tessera/rekordbox/syncstate.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbops/write_guard.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace api {

namespace manage_api {

namespace {

using nlohmann::ordered_json;

// The copy of a read catalogue that the overlay completes. Its track records are nearly all
// of the work, each a tree of small allocations: they are copied on a few threads, then
// laid into the map in their order. Every other field is copied as it is.
Catalog overlay_copy(const Catalog& read) {
  constexpr std::size_t kCopyThreads = 4;
  Catalog out;
  out.nodes = read.nodes;
  out.entries = read.entries;
  out.counter = read.counter;
  out.mytags = read.mytags;
  out.write_refusal = read.write_refusal;
  std::vector<const std::pair<std::string, tessera::manage::Record>*> from;
  from.reserve(read.tracks.size());
  for (const auto& item : read.tracks) from.push_back(&item);
  std::vector<tessera::manage::Record> records(from.size());
  const std::size_t threads = std::min<std::size_t>(kCopyThreads, std::max(1u, std::thread::hardware_concurrency()));
  tessera::tache::each_index(from.size(), threads, [&](std::size_t i, std::size_t) { records[i] = from[i]->second; });
  out.tracks.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) out.tracks.insert_or_assign(from[i]->first, std::move(records[i]));
  return out;
}
namespace energy_store = tessera::energy_store;
namespace manage = tessera::manage;
namespace rekordbox = tessera::rekordbox;
namespace rbwrite = tessera::rbwrite;
namespace rbbatch = tessera::rbbatch;

World with_defaults(World w) {
  if (!w.database) w.database = [] { return rekordbox::REKORDBOX_DB(); };
  if (!w.backup_dir) w.backup_dir = [] { return rbwrite::BACKUP_DIR(); };
  if (!w.workdir) w.workdir = [] { return WORKDIR() / "catalog"; };
  if (!w.read_catalog) w.read_catalog = manage::read_catalog;
  if (!w.load_store) w.load_store = [] { return energy_store::load(); };
  if (!w.processes) w.processes = rbwrite::running_processes;
  if (!w.resume_at_launch) {
    w.resume_at_launch = [](const std::filesystem::path& db, const std::filesystem::path& backup_dir) {
      return rbbatch::resume_at_launch(db, backup_dir);
    };
  }
  if (!w.publique) w.publique = tessera::edition::PUBLIQUE;
  if (!w.current_library) w.current_library = api::current_library;
  // The rekordbox web API's index, built again only when the library changes.
  if (!w.sound_index) w.sound_index = [](const rekordbox::Library& library) { return api::sound_index(&library); };
  if (!w.targets) w.targets = [](const rekordbox::Library& library) { return filing_playlists(library); };
  if (!w.share_root) w.share_root = [database = w.database] { return rekordbox::installation_of(database()).share; };
  return w;
}

bool same_levels(const energy_store::MikEnergies& a, const energy_store::MikEnergies& b) {
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const auto& [path, level] : a) {
    if (it->first != path || it->second != level) return false;
    ++it;
  }
  return true;
}

}  // namespace

Manager::Manager(World world) : world_(with_defaults(std::move(world))), reviews_(std::make_shared<Reviews>()) {
  enrichment_ = std::make_shared<EnrichmentState>(*this, world_.enrichment ? *world_.enrichment : EnrichmentWorld{});
  if (!world_.mik) {
    // Mixed In Key's levels come from the songs kept in memory, read again only when its
    // database changes, rather than from a copy of the database at every catalogue call.
    world_.mik = [this] {
      energy_store::MikEnergies energies;
      try {
        const auto songs = enrichment_->mik.get();  // kept alive through the loop
        for (const auto& [path, song] : *songs) {
          if (song.energy != 0.0) energies.insert_or_assign(path, song.energy);
        }
      } catch (const std::exception&) {
        energies = {};  // an unreadable database leaves the catalogue without its levels
      }
      return energies;
    };
  }
}

std::shared_ptr<const Catalog> Manager::current_catalog() {
  const auto db = world_.database();
  const auto signature = rekordbox::db_signature(db);
  if (!signature) throw rekordbox::RekordboxUnavailable(std::string(kRekordboxMissing));
  // The overlay runs on every call so a new estimate or Mixed In Key analysis shows at
  // once; what it lays over is read before the lock, so that requests do not queue
  // behind each other's file reads. A catalogue already handed out is never changed, so
  // a new one is built only when what is laid over it changed.
  auto store = world_.load_store();
  auto mik = world_.mik();
  std::lock_guard lock(cache_lock_);
  if (!read_ || signature != signature_) {
    auto fresh = std::make_shared<const Catalog>(world_.read_catalog(db, world_.workdir()));
    read_ = std::move(fresh);
    signature_ = signature;
    shown_.reset();
  }
  if (!shown_ || store != *shown_store_ || !same_levels(mik, *shown_mik_)) {
    auto overlaid = std::make_shared<Catalog>(overlay_copy(*read_));
    energy_store::overlay(overlaid->tracks, &store, &mik);
    shown_ = std::move(overlaid);
    shown_store_ = std::move(store);
    shown_mik_ = std::move(mik);
  }
  return shown_;
}

std::vector<std::string> Manager::ready() const { return rbwrite::blocking_programs(world_.processes()); }

bool Manager::reprise_a_faire() const {
  return !reprise_faite_.load() && !rbbatch::pending(world_.backup_dir()).empty();
}

ordered_json Manager::reprise_lancement() {
  const std::string product = world_.publique() ? "Quillmarsh" : "Mira Bel";
  std::lock_guard lock(reprise_lock_);
  ordered_json answer = world_.resume_at_launch(world_.database(), world_.backup_dir());
  const std::string etat = answer.value("etat", "");
  if (etat == "bloque") {
    std::string names;
    for (const auto& name : answer.value("programmes", ordered_json::array())) {
      if (!names.empty()) names += " et ";
      names += name.get<std::string>();
    }
    answer["message"] = "Ferme " + names + " : " + product + " doit terminer une écriture interrompue.";
    return answer;
  }
  reprise_faite_ = true;
  if (etat != "repris") {
    answer["message"] = "";
  } else if (!answer.value("inacheves", ordered_json::array()).empty()) {
    answer["message"] = product +
                        " n'a pas pu terminer seul une écriture interrompue : rien n'est restauré d'office. "
                        "Choisis quoi faire dans « Modifications ».";
  } else {
    answer["message"] = product + " a terminé une écriture interrompue lors de sa dernière fermeture.";
  }
  return answer;
}

std::string Manager::signature_text() const { return tessera::rbops::signature_text(world_.database()); }

ordered_json Manager::sync_state() {
  const auto db = world_.database();
  const auto signature = rekordbox::db_signature(db);
  if (!signature) throw rekordbox::RekordboxUnavailable(std::string(kRekordboxMissing));
  {
    std::lock_guard lock(cache_lock_);
    if (sync_ && sync_signature_ == signature) return *sync_;
  }
  // Each audit copies the library into a folder of its own, removed whatever happens.
  const auto parent = world_.workdir().parent_path();
  std::filesystem::create_directories(parent);
  std::string pattern = (parent / "sync-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "dossier de travail impossible");
  }
  const std::filesystem::path folder = pattern;
  struct Remove {
    std::filesystem::path folder;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove{folder};
  ordered_json report;
  {
    const auto copy = rekordbox::snapshot(db, folder);
    auto connection = rbwrite::open_readonly(copy, rekordbox::master_db_key());
    const rekordbox::Installation place = rekordbox::installation_of(db);
    tessera::syncstate::AuditOptions options;
    options.settings_file = place.settings;
    options.share_dir = place.share;
    options.installation = place;
    report = tessera::syncstate::audit(connection, place.playlists, options);
  }
  report["signature"] = tessera::rbops::signature_text(signature);
  std::lock_guard lock(cache_lock_);
  sync_ = std::make_shared<const ordered_json>(report);
  sync_signature_ = signature;
  return report;
}

Manager& manager() {
  static Manager instance;
  return instance;
}

std::shared_ptr<const Catalog> current_catalog() { return manager().current_catalog(); }

bool reprise_a_faire() { return manager().reprise_a_faire(); }

}  // namespace manage_api

namespace {

using nlohmann::ordered_json;
using web::Request;
using web::Response;
namespace manage = tessera::manage;
namespace rbbatch = tessera::rbbatch;
namespace rbwrite = tessera::rbwrite;
using manage_api::Manager;

inline constexpr std::string_view kUnknownPlaylist = "Playlist inconnue.";
inline constexpr std::string_view kUnknownBatch = "Lot inconnu.";
inline constexpr std::size_t kShownIncidents = 30;

ordered_json limits(const std::filesystem::path& backup_dir) {
  ordered_json out = ordered_json::object();
  for (const auto& limit : manage::LIMITS) {
    out[std::string(limit.kind)] = manage::limit_for(limit.kind, backup_dir);
  }
  return out;
}

ordered_json names(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& name : list) out.push_back(name);
  return out;
}

std::filesystem::path annules_file() { return tessera::paths::app_support_dir() / "lots-annules.json"; }

// The undo links; empty when the file is missing or cannot be used, never failing.
ordered_json annules() {
  try {
    const auto text = tessera::fsutil::read_file(annules_file());
    return tessera::jsontext::parse_object<ordered_json>(text).value_or(ordered_json::object());
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

Response answer(ordered_json body, int status = 200) { return Response::json(body, status); }

inline constexpr std::size_t MAX_OPS = 500;
inline constexpr std::size_t MAX_SCAN = 2000;
inline constexpr std::string_view kBadBatch = "Lot invalide.";

// A flag is set unless absent, false, null, 0, "", [] or {}.
bool flag(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && tessera::jsontext::truthy(*it);
}

// The items under `key`: a non-empty array of at most MAX_OPS objects, or nothing.
std::optional<ordered_json> items(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array() || it->empty() || it->size() > MAX_OPS) return std::nullopt;
  for (const auto& item : *it) {
    if (!item.is_object()) return std::nullopt;
  }
  return ordered_json(*it);
}

std::optional<ordered_json> object_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_object()) return std::nullopt;
  return ordered_json(*it);
}

// An undone batch -> the batch that undid it. A damaged file is set aside rather than
// overwritten, so no link the user had is lost without trace.
void noter_annule(const std::string& lot, const std::string& annulation) {
  const auto file = annules_file();
  auto links = ordered_json::object();
  if (const auto text = tessera::fsutil::read_optional(file)) {
    if (auto parsed = tessera::jsontext::parse_object<ordered_json>(*text)) {
      links = std::move(*parsed);
    } else {
      const auto aside = tessera::fsutil::set_aside(file);
      tessera::logging::get("manage")->warn("lots-annules.json illisible : mis de côté sous {}",
                                            aside.value_or(file).string());
    }
  }
  links[lot] = annulation;
  std::filesystem::create_directories(file.parent_path());
  tessera::fsutil::write_atomically(file, tessera::jsontext::dump(links, tessera::jsontext::stored_ascii()));
}

}  // namespace

web::RouteGroup managing(std::shared_ptr<Manager> shared) {
  if (!shared) shared = std::shared_ptr<Manager>(&manage_api::manager(), [](Manager*) {});
  web::RouteGroup group("manage", "/api/manage");
  group.on_error(unavailable_handler);

  group.post("/reprise-lancement", "reprise_lancement",
             [m = shared](Request&) { return answer(m->reprise_lancement()); });

  group.get("/catalog", "catalog", [m = shared](Request&) {
    const auto catalog = m->current_catalog();
    ordered_json tree = ordered_json::array();
    for (auto& record : manage::tree(*catalog)) tree.push_back(std::move(record));
    ordered_json mytags = ordered_json::array();
    for (const auto& tag : catalog->mytags) mytags.push_back(tag);
    const auto backup_dir = m->world().backup_dir();
    ordered_json pending = ordered_json::array();
    for (const auto& journal : rbbatch::pending(backup_dir)) pending.push_back(journal.filename().string());
    ordered_json body{{"signature", m->signature_text()},
                      {"tree", std::move(tree)},
                      {"track_count", catalog->tracks.size()},
                      {"mytags", std::move(mytags)},
                      {"counter", catalog->counter ? ordered_json(*catalog->counter) : ordered_json(nullptr)},
                      {"running", names(m->ready())},
                      {"limits", limits(backup_dir)},
                      {"write_refusal",
                       catalog->write_refusal ? ordered_json(*catalog->write_refusal) : ordered_json(nullptr)},
                      {"pending", std::move(pending)}};
    return answer(std::move(body));
  });

  group.get("/tracks", "tracks", [m = shared](Request&) {
    const auto catalog = m->current_catalog();
    ordered_json tracks = ordered_json::array();
    for (const auto& [id, record] : catalog->tracks) tracks.push_back(record);
    return answer({{"signature", m->signature_text()}, {"tracks", std::move(tracks)}});
  });

  group.get("/entries/<playlist_id>", "entries", [m = shared](Request& req) {
    const auto catalog = m->current_catalog();
    const auto& id = req.view_arg("playlist_id");
    ordered_json ids = ordered_json::array();
    if (id == "none" || id == "all") {
      for (const auto& [track_id, record] : catalog->tracks) {
        if (id == "all" || record.value("playlists", ordered_json::array()).empty()) ids.push_back(track_id);
      }
      return answer({{"tracks", std::move(ids)}});
    }
    const bool known = std::any_of(catalog->nodes.begin(), catalog->nodes.end(),
                                   [&](const manage::Node& node) { return node.id == id; });
    if (!known) return Response::error(404, kUnknownPlaylist);
    if (catalog->entries.contains(id)) {
      for (const auto& track_id : catalog->entries.at(id)) ids.push_back(track_id);
    }
    return answer({{"tracks", std::move(ids)}});
  });

  // Runs one batch through the write wrapper.
  auto write = [](const Manager& m, std::string_view kind, const std::function<ordered_json()>& work) {
    ordered_json body;
    const int status = tessera::rbops::write_guarded(kind, m.world().database(), work, body);
    return answer(std::move(body), status);
  };
  auto target = [](const Manager& m) {
    return tessera::rbops::Target{m.world().database(), m.world().backup_dir(), m.world().batch_world};
  };
  auto limit = [](const Manager& m, std::string_view kind) { return manage::limit_for(kind, m.world().backup_dir()); };

  group.post("/playlists", "edit_playlists", [m = shared, write, target, limit](Request& req) {
    const auto body = req.json_object();
    const auto ops = items(body, "ops");
    const auto expected = object_member(body, "expected");
    if (!ops || !expected) return Response::error(400, kBadBatch);
    return write(*m, "playlists", [&] {
      const tessera::rbops::EntryOptions options{limit(*m, "playlists"), flag(body, "confirm_emptying"),
                                                 flag(body, "confirm_large")};
      return tessera::rbops::edit_playlists(*ops, *expected, options, target(*m));
    });
  });

  group.post("/tracks", "edit_tracks", [m = shared, write, target, limit](Request& req) {
    const auto body = req.json_object();
    const auto changes = items(body, "changes");
    if (!changes) return Response::error(400, kBadBatch);
    return write(*m, "informations", [&] {
      const tessera::rbops::LineOptions options{limit(*m, "informations"), flag(body, "confirm_large")};
      return tessera::rbops::edit_tracks(*changes, options, target(*m));
    });
  });

  group.get("/sync", "sync_state", [m = shared](Request&) { return answer(m->sync_state()); });

  group.post("/mytags", "edit_mytags", [m = shared, write, target, limit](Request& req) {
    const auto body = req.json_object();
    const auto ops = items(body, "ops");
    if (!ops) return Response::error(400, kBadBatch);
    return write(*m, "mytags", [&] {
      const tessera::rbops::LineOptions options{limit(*m, "mytags"), flag(body, "confirm_large")};
      return tessera::rbops::edit_mytags(*ops, options, target(*m));
    });
  });

  group.post("/mytags/propose", "propose_mytags", [m = shared](Request& req) {
    const auto body = req.json_object();
    const auto ids = body.find("ids");
    const bool ids_ok = ids != body.end() && ids->is_array() && !ids->empty() && ids->size() <= MAX_SCAN &&
                        std::all_of(ids->begin(), ids->end(), [](const nlohmann::json& id) { return id.is_string(); });
    if (!ids_ok) return Response::error(400, "De 1 à " + std::to_string(MAX_SCAN) + " morceaux.");
    std::set<std::string> rules;
    if (const auto given = body.find("rules"); given != body.end() && given->is_array()) {
      for (const auto& rule : *given) {
        if (rule.is_string() && !tessera::mytags::label_of(rule.get<std::string>()).empty()) {
          rules.insert(rule.get<std::string>());
        }
      }
    }
    const auto catalog = m->current_catalog();
    const auto library = m->world().current_library();

    tessera::OrderedMap<ordered_json> chosen;
    for (const auto& id : *ids) {
      const auto text = id.get<std::string>();
      if (catalog->tracks.contains(text) && !chosen.contains(text)) chosen.insert_or_assign(text, catalog->tracks.at(text));
    }
    tessera::mytags::Inputs inputs;
    inputs.rules = rules;
    std::shared_ptr<const tessera::anlz::SoundIndex> index;
    try {
      index = m->world().sound_index(*library);
    } catch (const std::exception&) {
      index = nullptr;  // without an index only the vocal rule has nothing to say
    }
    if (index) {
      for (const auto& [id, record] : chosen) {
        if (index->vocal().contains(id)) inputs.vocal[id] = index->vocal().at(id);
      }
    }
    if (rules.empty() || rules.contains("builddown")) {
      for (const auto& [id, record] : chosen) {
        if (!library->analysis.contains(id)) continue;
        const auto energy = record.contains("energy") && record["energy"].is_number() ? record["energy"].get<double>() : 0.0;
        if (static_cast<std::int64_t>(energy) < tessera::mytags::BUILD_MIN) continue;
        const auto structure = tessera::anlz::read_structure(
            tessera::anlz::anlz_path(library->analysis.at(id), ".EXT", m->world().share_root()));
        if (structure) inputs.outro_bars[id] = structure->outro_beats() / 4;
      }
    }
    const auto targets = m->world().targets(*library);
    for (const auto& [id, record] : chosen) {
      std::set<std::string> families;
      if (library->memberships.contains(id)) {
        for (const auto& playlist_id : library->memberships.at(id)) {
          if (!targets.contains(playlist_id)) continue;
          auto family = library->folder_of(playlist_id);
          if (family.empty()) {
            for (const auto& p : library->playlists) {
              if (p.id == playlist_id) family = p.name;
            }
          }
          families.insert(family);
        }
      }
      if (families.size() == 1 && !families.begin()->empty()) inputs.folders[id] = *families.begin();
    }
    const auto proposals = tessera::mytags::propose(chosen, catalog->mytags, inputs);
    ordered_json listed = ordered_json::array();
    for (const auto& p : proposals) {
      listed.push_back({{"track", p.track}, {"tag", p.tag}, {"tag_name", p.tag_name}, {"column", p.column},
                        {"rule", p.rule}, {"detail", p.detail}});
    }
    ordered_json columns = ordered_json::array();
    ordered_json values = ordered_json::array();
    for (const auto& tag : catalog->mytags) {
      (tag.value("is_column", false) ? columns : values).push_back(tag);
    }
    return answer({{"proposals", std::move(listed)},
                   {"summary", tessera::mytags::summary(proposals)},
                   {"columns", std::move(columns)},
                   {"values", std::move(values)}});
  });

  group.post("/collection/remove", "remove_from_collection", [m = shared, write, target, limit](Request& req) {
    const auto body = req.json_object();
    const auto tracks = object_member(body, "tracks");
    if (!tracks || tracks->empty() || tracks->size() > MAX_OPS) return Response::error(400, kBadBatch);
    for (const auto& [id, playlists] : tracks->items()) {
      if (!playlists.is_array()) return Response::error(400, kBadBatch);
    }
    return write(*m, "retrait-collection", [&] {
      const tessera::rbops::RemovalOptions options{limit(*m, "retrait-collection"), flag(body, "confirm_played"),
                                                   flag(body, "confirm_large")};
      return tessera::rbops::remove_from_collection(*tracks, options, target(*m));
    });
  });

  group.post("/tree", "edit_tree", [m = shared, write, target, limit](Request& req) {
    const auto body = req.json_object();
    const auto ops = items(body, "ops");
    if (!ops) return Response::error(400, kBadBatch);
    return write(*m, "arborescence", [&] {
      tessera::rbops_tree::TreeOptions options;
      options.limit = limit(*m, "arborescence");
      return tessera::rbops_tree::edit_playlist_tree(*ops, options, target(*m));
    });
  });

  group.post("/tree/delete", "delete_tree", [m = shared, write, target](Request& req) {
    const auto body = req.json_object();
    const auto playlist = body.find("playlist");
    const auto expected = object_member(body, "expected");
    if (playlist == body.end() || !playlist->is_string() || !expected) return Response::error(400, kBadBatch);
    return write(*m, "suppression-playlist", [&] {
      return tessera::rbops_tree::delete_playlist(ordered_json(*playlist), *expected, flag(body, "confirm_folder"),
                                                  target(*m));
    });
  });

  group.get("/batches", "batches", [m = shared](Request&) {
    const auto backup_dir = m->world().backup_dir();
    const auto links = annules();
    std::map<std::string, std::string> undone_by_undo;  // later links win
    for (const auto& [undone, undo] : links.items()) {
      if (undo.is_string()) undone_by_undo[undo.get<std::string>()] = undone;
    }
    ordered_json batches = ordered_json::array();
    for (auto& entry : manage::batches(backup_dir)) {
      const auto name = entry["journal"].get<std::string>();
      const auto link = links.find(name);
      entry["annule_par"] = link != links.end() && link->is_string() ? link->get<std::string>() : "";
      const auto reverse = undone_by_undo.find(name);
      entry["annule"] = reverse != undone_by_undo.end() ? reverse->second : "";
      batches.push_back(std::move(entry));
    }
    ordered_json incidents = ordered_json::array();
    for (auto& record : tessera::incidents::lire(backup_dir)) {
      if (incidents.size() == kShownIncidents) break;
      incidents.push_back(std::move(record));
    }
    return answer({{"batches", std::move(batches)},
                   {"limits", limits(backup_dir)},
                   {"running", names(m->ready())},
                   {"incidents", std::move(incidents)}});
  });

  group.get("/batches/<name>", "batch", [m = shared](Request& req) {
    const auto journal = manage::journal_path(req.view_arg("name"), m->world().backup_dir());
    if (!journal) return Response::error(404, kUnknownBatch);
    try {
      return answer(manage::journal_summary(*journal));
    } catch (const manage::UnreadableJournal& e) {
      return Response::error(500, std::string("Journal illisible : ") + e.what());
    }
  });

  group.post("/batches/<name>/seen", "seen", [m = shared](Request& req) {
    const auto backup_dir = m->world().backup_dir();
    const auto journal = manage::journal_path(req.view_arg("name"), backup_dir);
    if (!journal) return Response::error(404, kUnknownBatch);
    try {
      rbbatch::mark_seen(*journal);
    } catch (const rbwrite::WriteRefused& e) {
      return Response::error(409, e.what());
    }
    return answer({{"seen", true}, {"limits", limits(backup_dir)}});
  });

  group.post("/batches/<name>/undo", "undo", [m = shared](Request& req) {
    const auto& name = req.view_arg("name");
    const auto journal = manage::journal_path(name, m->world().backup_dir());
    if (!journal) return Response::error(404, kUnknownBatch);
    ordered_json body;
    const int status = tessera::rbops::write_guarded("annulation", m->world().database(), [&] {
      return rbbatch::undo(*journal, m->world().database(), m->world().backup_dir(), m->world().batch_world);
    }, body);
    if (status == 200) {
      const auto written = body.value("journal", std::string());
      if (!written.empty()) noter_annule(name, std::filesystem::path(written).filename().string());
    }
    return answer(std::move(body), status);
  });

  group.post("/batches/<name>/resume", "resume", [m = shared, write](Request& req) {
    const auto journal = manage::journal_path(req.view_arg("name"), m->world().backup_dir());
    if (!journal) return Response::error(404, kUnknownBatch);
    nlohmann::json body;
    try {
      body = req.json_object();
    } catch (const std::exception&) {
      body = nlohmann::json::object();  // no usable body: keep stays false
    }
    const bool keep = flag(body, "keep");
    return write(*m, "reprise", [&] {
      return rbbatch::resume(*journal, m->world().database(), keep, m->world().batch_world);
    });
  });

  group.post("/batches/<name>/restore", "restore", [m = shared, write](Request& req) {
    const auto journal = manage::journal_path(req.view_arg("name"), m->world().backup_dir());
    if (!journal) return Response::error(404, kUnknownBatch);
    std::filesystem::path folder;
    try {
      const auto text = tessera::fsutil::read_file(*journal);
      const auto record = tessera::jsontext::parse_object<ordered_json>(text).value_or(ordered_json::object());
      const auto saved = record.find("sauvegarde");
      if (saved == record.end() || !saved->is_string()) {
        return Response::error(500, "Journal illisible.");
      }
      folder = saved->get<std::string>();
    } catch (const std::system_error&) {
      return Response::error(500, "Journal illisible.");
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      return Response::error(409, "La sauvegarde de ce lot n'existe plus.");
    }
    return write(*m, "restauration", [&] {
      const auto result = tessera::historique::restaurer(folder, m->world().database(), m->world().backup_dir(), nullptr,
                                                         false, m->world().restore_world);
      auto out = tessera::historique::to_json(result);
      out["restored"] = folder.string();
      return out;
    });
  });

  manage_api::review_routes(group, shared);
  manage_api::enrichment_routes(group, shared);
  manage_api::usb_routes(group, shared);
  return group;
}

}  // namespace api
