/*
 * Fills in a track's missing facts, writes a filing and undoes the last write. Filing and undo
 * meet in the last-write record: the undo reads it, compares its signature with the database's,
 * restores the backup it names and then forgets it, so a second undo is refused until another
 * write is recorded.
 */
#include "services/filing_actions.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "services/filing_settings.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace services {

// "1998" gives 1998, while "1998-05" and "-5" fail the digit check and "99999999999" passes it but
// overflows the int; these give 0.
int found_year(std::string_view year) {
  if (year.empty() || !std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  int value = 0;
  const auto [end, error] = std::from_chars(year.data(), year.data() + year.size(), value);
  return error == std::errc() && end == year.data() + year.size() ? value : 0;
}

tessera::playlists::Track refined_track(tessera::playlists::Track track, const tessera::lookup::TrackInfo& found) {
  if (track.genre.empty()) track.genre = found.genre;
  if (track.year == 0) track.year = found_year(found.year);
  return track;
}

tessera::playlists::Track asked_track(tessera::playlists::Track track, const std::optional<std::string>& genre,
                                      std::optional<int> year) {
  if (track.genre.empty() && genre) track.genre = base::text::first_code_points(*genre, MAX_GENRE_LENGTH);
  if (track.year == 0 && year) track.year = *year;
  return track;
}

AppliedFiling apply_filing(const tessera::rekordbox::Library& library,
                           const std::vector<tessera::rangement::FilingChoice>& choices, std::size_t most,
                           const PlaylistWriteWorld& world) {
  AppliedFiling out;
  // The same `choices` and `most` go to the plan and to the noting below, so both cover the same
  // choices.
  out.plan = tessera::rangement::filing_plan(choices, most);
  const tessera::rbops::Tracklists add(out.plan.playlists.begin(), out.plan.playlists.end());
  out.written = write_memberships(add, {}, world);
  // Only a filing that was written teaches the suggestions where the user files.
  tessera::rangement::note_proposals(library, choices, most);
  return out;
}

// Signatures are compared for equality as text, so a difference of any kind refuses the undo.
std::optional<std::string_view> undo_refusal(const std::optional<LastWrite>& last, const std::string& signature_now) {
  if (!last) return kNothingToUndo;
  if (last->signature != signature_now) return kChangedSince;
  return std::nullopt;
}

void undo_last_write(const UndoWorld& world) {
  auto last = last_write();
  // Nothing to undo is told before the library is looked at: it may be gone.
  if (!last) throw tessera::rbwrite::WriteRefused(std::string(kNothingToUndo));
  const auto db = world.database ? world.database() : tessera::rekordbox::REKORDBOX_DB();
  // Must come before the restore, which would overwrite whatever was saved since the write.
  if (const auto why = undo_refusal(last, tessera::rekordbox::signature_text(db)))
    throw tessera::rbwrite::WriteRefused(std::string(*why));
  const auto backups = world.backup_dir ? world.backup_dir() : tessera::rbwrite::BACKUP_DIR();
  tessera::historique::restaurer(std::filesystem::path(last->backup), db, backups, nullptr, false, world.restore_world);
  forget_last_write();
}

}  // namespace services
