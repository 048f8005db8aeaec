// Stamping and filing of one new track: the reviewed metadata written into the file's
// tags (with the estimated energy mark at the head of the comment), advertising fields
// stripped, the brand cover embedded, the proposed file name given (stamp); and the move
// of the file into its playlist's filing folder with its ledger entry (prepare).
// Called by the intake routes, one row after another within a request.
// Thread-safety: no state; the ledger is updated under the intake lock (update_ledger),
// and no rename ever replaces a file (a taken name gives the next free one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake {

// The brand cover embedded in stamped files: "cover.jpg" in the "brand" folder of the
// application's static folder (base::paths::app_root() / "static"), fixed at the first call.
const std::filesystem::path& COVER_FILE();

// A row the page sends back to be stamped or filed, as its members are read: texts ""
// and numbers 0 where the row has none.
struct Item {
  std::string path;
  std::string artist;
  std::string title;
  std::string genre;
  std::int64_t year = 0;  // whole years
  std::string label;
  std::string comment;
  std::int64_t energy = 0;
  std::string energy_source;  // "estimée" marks an estimated energy
  // Read for filing only.
  std::string playlist_id;  // the destination playlist; "" for none
  std::string key;
  std::string key_source;   // "estimée": the key is an estimate, never filed
  double bpm = 0.0;
  std::int64_t seconds = 0;
  std::int64_t bitrate = 0;
  std::int64_t sample_rate = 0;
};

// What stamping a row did: stamped, or refused with `why` (nothing renamed).
struct Stamped {
  std::string path;                   // the row's
  std::optional<std::string> why;     // set: refused
  std::optional<std::string> target;  // the file's path now; on a refused rename, the path it kept
  std::string name;                   // stamped: the file's name now
  std::vector<std::string> done;      // stamped: what was done, in order
};

// What filing a row did: filed into `target` for `playlist`, or refused with `why` (the
// file left where it was).
struct Filed {
  std::string path;                // the row's
  std::optional<std::string> why;  // set: refused
  std::string target;              // filed: the file's path now
  std::string playlist;            // filed: the playlist's name
};

// The tag fields of a row: artist, title, genre, year ("" for none), label, and "comment"
// only when an estimated energy level is marked ("Energy <n> est." before the comment
// with any earlier mark removed).
base::OrderedMap<std::string> fields_of(const Item& item);

// The first path in `folder` for `name`, then "<stem> (2)<suffix>", "(3)"... at which
// nothing exists.
std::filesystem::path free_target(const std::filesystem::path& folder, const std::string& name);

// rename(2) that fails with EEXIST instead of replacing: 0, else -1 with errno set.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
using Rename = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Moves `source` to `target` or, when something is or comes there, to the next free name
// beside it; never replaces a file. Across volumes (`rename` fails with EXDEV) the bytes
// are copied to a temporary sibling, flushed, renamed into place, then the source is
// removed. Returns the path the file now has. Throws std::system_error when the system
// refuses.
std::filesystem::path move_without_replacing(const std::filesystem::path& source, const std::filesystem::path& target,
                                             const Rename& rename = rename_noreplace);

// Stamps the row's file: its tags written, advertising fields stripped, `cover` (JPEG
// bytes) embedded unless it is nothing or already there, the proposed name given. Refused
// for a missing file, a file rekordbox holds, an empty title, a tag error or a failed
// rename.
Stamped stamp(const Item& item, const rekordbox::Library& library, std::optional<std::string_view> cover);

// Files the row's file into the folder of its playlist below `root` and records its entry
// at the end of `ledger`. The entry is built before the move; when the ledger cannot be
// written the file is moved back and the row is refused.
Filed prepare(const Item& item, const rekordbox::Library& library, const std::filesystem::path& root,
              const std::filesystem::path& ledger);

}  // namespace tessera::intake
