// Stamping and filing of one new track: the reviewed metadata written into the file's
// tags (with the estimated energy mark at the head of the comment), advertising fields
// stripped, the brand cover embedded, the proposed file name given (stamp); and the move
// of the file into its playlist's filing folder with its ledger entry (prepare).
// Called by the intake routes, one row after another within a request.
// Thread-safety: no state; the ledger is updated under the intake lock (update_ledger),
// and no rename ever replaces a file (a taken name gives the next free one).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake {

using Json = nlohmann::ordered_json;

// The brand cover embedded in stamped files: "cover.jpg" in the "brand" folder of the
// application's static folder (paths::app_root() / "static"), fixed at the first call.
const std::filesystem::path& COVER_FILE();

// The tag fields of a row: artist, title, genre, year ("" for none), label, and "comment"
// only when an estimated energy level is marked ("Energy <n> est." before the comment
// with any earlier mark removed). Throws nlohmann::json::exception for a number member
// of another kind.
OrderedMap<std::string> fields_of(const Json& item);

// The first path in `folder` for `name`, then "<stem> (2)<suffix>", "(3)"... at which
// nothing exists.
std::filesystem::path free_target(const std::filesystem::path& folder, const std::string& name);

// Moves `source` to `target` or, when something is or comes there, to the next free name
// beside it; never replaces a file. Across volumes the bytes are copied to a temporary
// sibling, flushed, renamed into place, then the source is removed. Returns the path the
// file now has. Throws std::system_error when the system refuses.
std::filesystem::path move_without_replacing(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// Stamps the row's file: {"path", "ok", "target", "name", "done"} or, on a refusal,
// {"path", "ok": false, "why"} (and "target" on a refused rename). `cover`: JPEG bytes to
// embed, or nothing.
Json stamp(const Json& item, const rekordbox::Library& library, std::optional<std::string_view> cover);

// Files the row's file into the folder of its "playlist_id" below `root` and records its
// entry at the end of `ledger`: {"path", "ok", "target", "playlist"} or {"path", "ok":
// false, "why"}. The entry is built before the move; when the ledger cannot be written the
// file is moved back and the row fails.
Json prepare(const Json& item, const rekordbox::Library& library, const std::filesystem::path& root,
             const std::filesystem::path& ledger);

}  // namespace tessera::intake
