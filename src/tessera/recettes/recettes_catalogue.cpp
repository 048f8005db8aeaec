/*
 * Connects the recipes to the real library: it loads the catalogue through the manager's reader,
 * identifies the library file and writes batches through rbops. A cache shared by the world's
 * closures serves the catalogue and reloads it when the file signature differs. A write turns
 * preview rows into field changes, runs the edit, then maps the reported row indexes back to those
 * same rows for the answer.
 */
#include <sys/stat.h>

#include <chrono>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rbops/rbops.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "tessera/recettes/recettes.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/secure_random.hpp"

namespace tessera::recettes {
namespace {

namespace fs = std::filesystem;


// The rows of a preview as the field changes they ask for: texts, as the preview made them.
std::vector<rbops::FieldChange> field_changes(const ordered_json& rows) {
  // Output order must match the input rows, since the indexes in the batch result are used on
  // those rows in applied_answer. In the braces, value comes before expected.
  std::vector<rbops::FieldChange> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({row.at("track").get<std::string>(), row.at("field").get<std::string>(),
                   row.at("value").get<std::string>(), row.at("expected").get<std::string>()});
  }
  return out;
}

// The answer of an applied preview: its rows written and those left out with their reason.
ordered_json applied_answer(const ordered_json& rows, const rbops::RecordsResult& result) {
  // The indexes in result refer to positions in rows. If rows 0 and 2 of three were written and
  // row 1 was skipped, the answer lists 0 and 2 as applied and a copy of row 1 with its reason
  // added.
  ordered_json applied = ordered_json::array();
  for (const std::size_t index : result.applied) applied.push_back(rows.at(index));
  ordered_json skipped = ordered_json::array();
  for (const auto& skip : result.skipped) {
    ordered_json row = rows.at(skip.index);
    row["raison"] = skip.reason;
    skipped.push_back(std::move(row));
  }
  ordered_json out = ordered_json::object();
  out["appliques"] = std::move(applied);
  out["sautes"] = std::move(skipped);
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

// The catalogue of the current library, read again when its change signature changes.
class CatalogueCache {
 public:
  explicit CatalogueCache(fs::path db) : db_(std::move(db)), scratch_("recettes") {}
  std::shared_ptr<const Catalogue> get() {
    // The signature is taken before the read. If the library changes in between, the cache holds
    // newer data under an older signature, and the next call reads again instead of keeping a
    // mismatch.
    const auto signature = rekordbox::db_signature(db_);
    if (!signature) throw rekordbox::RekordboxUnavailable(rekordbox::missing_library_text(db_));
    // The lock is held during the read, so concurrent callers wait for the load instead of each
    // starting one on the shared scratch directory.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!cached_ || *signature != signature_) {
      // A failed read throws before either member is assigned, leaving the previous catalogue and
      // signature paired. Callers still holding an older catalogue keep it alive through their own
      // pointer.
      cached_ = std::make_shared<const Catalogue>(read_catalogue(db_, scratch_.path()));
      signature_ = *signature;
    }
    return cached_;
  }

 private:
  fs::path db_;
  base::fsutil::ScratchDir scratch_;
  std::mutex mutex_;
  rekordbox::Signature signature_;
  std::shared_ptr<const Catalogue> cached_;
};

// A steady clock keeps preview expiry unaffected by changes to the system time.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


}  // namespace

Catalogue read_catalogue(const fs::path& db, const fs::path& workdir) {
  if (!rekordbox::db_signature(db)) throw rekordbox::RekordboxUnavailable(rekordbox::missing_library_text(db));
  manage::Catalog catalog = manage::read_catalog(db, workdir);
  Catalogue out;
  out.tracks = std::move(catalog.tracks);
  out.nodes.reserve(catalog.nodes.size());
  for (const manage::Node& node : catalog.nodes) out.nodes.push_back(Node{node.id, node.is_folder});
  for (auto& [playlist, tracks] : catalog.entries) out.entries.emplace(playlist, tracks);
  return out;
}

// A failing account lookup counts as no account instead of failing the request. stat follows
// links, so a link pointed at another file gives a different identity although the path text is
// the same.
Identity identity_of(const fs::path& db, const std::function<std::optional<std::string>()>& compte) {
  Identity id;
  if (compte) {
    try {
      id.compte = compte();
    } catch (...) {
      id.compte = std::nullopt;
    }
  }
  id.base = db.string();
  struct stat st {};
  if (::stat(db.c_str(), &st) == 0)
    id.fichier = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  return id;
}

World real_world(fs::path db, fs::path backup_dir, bool publique, std::function<std::optional<std::string>()> compte,
                 rbbatch::World world) {
  // The closure owns the cache through a shared pointer, so copies of the World share one
  // catalogue and one lock.
  auto cache = std::make_shared<CatalogueCache>(db);
  World m;
  m.catalogue = [cache] { return cache->get(); };
  // Outside the public edition the function is left empty, and identity_of then skips the account
  // even if the caller supplied one.
  auto account = publique ? std::move(compte) : std::function<std::optional<std::string>()>{};
  m.identite = [db, account] { return identity_of(db, account); };
  m.clock = steady_seconds;
  m.limite = [] { return rbops::MAX_LINES; };
  m.write = [db, backup_dir, world](const ordered_json& changes, std::int64_t limit, bool confirm_large) {
    rbops::Target target;
    target.db = db;
    target.backup_dir = backup_dir;
    target.world = world;
    ordered_json result = applied_answer(
        changes, rbops::edit_tracks(field_changes(changes), rbops::LineOptions{limit, confirm_large}, target));
    // The members the manager's write routes add to every batch result, so that the page
    // reads an application as it reads any other write.
    result["kind"] = std::string(KIND);
    // Read after the edit, so the signature describes the library as the batch left it.
    result["signature"] = rekordbox::signature_text(db);
    return result;
  };
  m.new_token = [] { return base::secure_random::token_urlsafe(kTokenBytes); };
  return m;
}

}  // namespace tessera::recettes
