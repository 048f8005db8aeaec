// What the filing page does to the library beyond suggesting: one track refined by the
// facts the online services found for it (and the track the language model is asked
// about with the facts the page proposes), the user's filing written as one playlist
// write, and the undo of the last write while rekordbox has saved nothing since.
// Callers: the rekordbox route group (refine, judge, apply, undo), which reads the requests
// and turns these records into its answers.
// Thread-safety: no state of its own; the write and the restore run their batch on the
// caller's thread (the batch lock keeps them apart from every other write).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/last_write.hpp"
#include "services/playlist_write.hpp"
#include "tessera/filing/filing_plan.hpp"
#include "tessera/online/trackinfo.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/historique.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

inline constexpr std::string_view kNothingToUndo = "Aucun rangement à annuler.";
inline constexpr std::string_view kChangedSince =
    "Rekordbox a enregistré des changements depuis ce rangement : l'annuler les effacerait. "
    "Retirez les morceaux de la playlist dans Rekordbox.";

// ---------------------------------------------------------------------------
// Refining one track

// A year the online services found, as a whole number: ASCII digits only, and small enough
// for an int; 0 (no year) otherwise.
int found_year(std::string_view year);

// `track` with what it lacks taken from `found`: the genre when it has none, the year
// (found_year) when it has none. What the track has is kept; nothing else changes.
tessera::playlists::Track refined_track(tessera::playlists::Track track, const tessera::lookup::TrackInfo& found);

// `track` as the language model is asked about it: the genre the page proposes (its first
// MAX_GENRE_LENGTH code points) when the track has none, the year it proposes when the
// track has none; nothing proposed leaves the track as it is.
tessera::playlists::Track asked_track(tessera::playlists::Track track, const std::optional<std::string>& genre,
                                      std::optional<int> year);

// ---------------------------------------------------------------------------
// Applying a filing

struct AppliedFiling {
  tessera::rangement::FilingPlan plan;     // what was asked: the first `most` choices
  tessera::rbops::MembershipResult written;  // what the write added
};

// Writes the first `most` of `choices` (each a track of `library` and a playlist the caller
// allowed) as one playlist write, then notes the proposals the user did not follow. Throws
// what write_memberships throws (rbwrite::WriteRefused among them); nothing is noted then.
AppliedFiling apply_filing(const tessera::rekordbox::Library& library,
                           const std::vector<tessera::rangement::FilingChoice>& choices, std::size_t most,
                           const PlaylistWriteWorld& world = {});

// ---------------------------------------------------------------------------
// Undoing the last write

// Why the last write cannot be undone: kNothingToUndo without a record, kChangedSince when
// the library's signature is no longer the one recorded after it; nothing when it can.
std::optional<std::string_view> undo_refusal(const std::optional<LastWrite>& last, const std::string& signature_now);

// What the undo reaches; empty members are the running program's.
struct UndoWorld {
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  tessera::historique::World restore_world{};          // the restore's seams, as given
};

// Restores the backup taken before the last write, then drops its record. Throws
// rbwrite::WriteRefused with undo_refusal's text (nothing restored, the record kept), and
// what historique::restaurer throws (WriteRefused, std::system_error; the record kept).
void undo_last_write(const UndoWorld& world = {});

}  // namespace services
