// The undo links of the batch history: lots-annules.json in the application-support
// folder maps each undone batch's journal name to the name of the batch that undid it.
// The history routes list the batches with both directions of those links, and an undo
// records its link once its batch is written.
// Callers: the collection manager's batch history routes (GET /batches, POST
// /batches/<name>/undo).
// Thread-safety: no lock; two undos that finish at the same moment may each rewrite the
// file from the same earlier content (the batch lock serialises the undos themselves).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/manager/manage_history.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace tessera::manage {

// lots-annules.json in base::paths::app_support_dir().
std::filesystem::path ANNULES_FILE();

// The undo links of `file` (undone batch -> undo batch, both journal names); an empty
// object when the file is missing, unreadable, not JSON or not an object. Never throws.
nlohmann::ordered_json annules(const std::filesystem::path& file);

// Records in `file` that the batch `lot` was undone by `annulation`, over any earlier link
// of `lot`, and replaces the file atomically (creating its folder). A damaged file is set
// aside, with a warning in the log, rather than overwritten. File system failures pass.
void noter_annule(const std::filesystem::path& file, const std::string& lot, const std::string& annulation);

// The batch history of `backup_dir` (batches), each entry with "annule_par" (the batch that
// undid it, per `links`) and "annule" (the batch it undid, the later link winning), the
// empty text for none.
std::vector<HistoryEntry> batches_with_links(const std::filesystem::path& backup_dir,
                                             const nlohmann::ordered_json& links);

// Undoes the batch `name` of `journal` (rbbatch::undo on `db`, its backups in
// `backup_dir`) and, when the undo wrote a journal, records the link in `links_file`.
// Returns the undo's result. Throws what the undo throws; the link is recorded only after
// the undo returned, and its file system failures pass.
nlohmann::ordered_json undo_batch(const std::string& name, const std::filesystem::path& journal,
                                  const std::filesystem::path& db, const std::filesystem::path& backup_dir,
                                  const rbbatch::World& world, const std::filesystem::path& links_file);

}  // namespace tessera::manage
