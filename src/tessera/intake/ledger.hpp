// The intake ledger: the new tracks filed on disk whose way into rekordbox is not finished
// (nouveaux-morceaux.json, an array of entries written one member a line, raw UTF-8), and
// the state of each entry against the current collection (pending_state), and its entries
// as tracks of the import file (import_tracks).
// Called by the filing of a new track and by the intake routes.
// Thread-safety: read_ledger, write_ledger and pending_state take no lock; every
// read-change-write of the ledger goes through update_ledger, which serialises them on
// one process-wide intake lock so that two requests at once lose no entry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tessera/intake/import_xml.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake {

using Json = nlohmann::ordered_json;

// APP_SUPPORT_DIR / "nouveaux-morceaux.json".
std::filesystem::path LEDGER();

// The entries of the ledger file, in file order: the array's objects whose "path" is
// present and not null, false, 0 or empty, each whole. A missing, unreadable, non-UTF-8,
// malformed or non-array file gives an empty list. Never throws for the file.
std::vector<Json> read_ledger(const std::filesystem::path& ledger);

// The ledger's text: "[", one entry a line block indented by one blank per level, members
// in their order, raw UTF-8, floats with a point ("128.0"), no final line feed; "[]" when
// empty.
std::string ledger_text(const std::vector<Json>& entries);

// Replaces the ledger file whole with ledger_text(entries) through a flushed temporary
// sibling and a rename, creating its folder. Throws std::system_error / filesystem_error.
void write_ledger(const std::filesystem::path& ledger, const std::vector<Json>& entries);

// Under the intake lock: reads the ledger, hands its entries to `change`, writes back what
// `change` returns and returns it. A ledger file that exists but cannot be read as an
// array is renamed aside ("<name>.abime-<seconds>") first, never overwritten. Throws what
// `change`, set_aside or write_ledger throw; the ledger is then left as it was.
std::vector<Json> update_ledger(const std::filesystem::path& ledger,
                                const std::function<std::vector<Json>(std::vector<Json>)>& change);

// A ledger entry in its state against the collection.
struct PendingRow {
  Json entry;               // the entry as the ledger holds it
  std::string path;         // its "path" as text (a value of another kind in its JSON text)
  std::string playlist_id;  // its "playlist_id" likewise, "" when absent or null
  // The collection track whose stored path compares equal to the entry's text "path", the
  // last one on a tie; "" when none.
  std::string track_id;
  bool in_rekordbox = false;
  bool already_filed = false;  // the entry's text "playlist_id" lists the track
  bool file_exists = false;    // a regular file, links followed
  bool operator==(const PendingRow&) const = default;
};

// The state of each entry, in their order. Reads the file system and the library only.
std::vector<PendingRow> pending_state(const std::vector<Json>& entries, const rekordbox::Library& library);

// The entries as tracks of the import file, in their order. A value is its text: texts as
// they are, integers in decimal, floats in their shortest form ("128.0"), null as "",
// other values in JSON; a missing text is "", a missing or empty (null, false, 0, "")
// number "0" (the time added: ""), a missing playlist "Sans playlist"; the tempo is 0.0
// unless it is a number.
std::vector<ImportTrack> import_tracks(const std::vector<Json>& entries);

}  // namespace tessera::intake
