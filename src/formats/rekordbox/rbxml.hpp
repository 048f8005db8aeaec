// rekordbox's masterPlaylists6.xml, read line by line as bytes: the file lists every
// playlist and folder a second time, one NODE line each, and is only trusted when it has
// the exact line form rekordbox writes. Anything else is refused rather than guessed.
// Edits splice whole lines of the bytes: nothing is parsed as XML, decoded or written
// out again from a model, so every byte outside the touched lines stays where it was.
// Callers: the sync-state audit (node_ids), the playlist tree edits (node_ids, add_node,
// node_line, update_node), the batch engine (node_line, put_line, changed_lines,
// write_atomic), the planned file of an interrupted batch (put_line) and the toolkit's
// in-place editor of master.db (node_ids, node_timestamps, add_node,
// remove_node, update_node).
// Thread-safety: pure functions of their arguments; no state. write_atomic is called
// under the batch lock, so two writes of the file never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"

namespace formats::rekordbox::rbxml {

// The file does not have the known line form. The message is French, meant for the user.
struct XmlRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The refusals of every validating call, in the order the checks run.
inline constexpr std::string_view kNodeFormRefusal =
    "Un noeud de la liste des playlists n'a pas la forme connue.";
inline constexpr std::string_view kClosingRefusal = "La fin de la liste des playlists est introuvable.";
inline constexpr std::string_view kDuplicateRefusal = "Une playlist figure deux fois dans la liste.";

// The id of every NODE line of `raw` (the whole file as bytes), in file order, as
// decimal text: the file's upper-case hexadecimal 1F gives "31". Never "root".
// Throws XmlRefused when there is no NODE line or one breaks the line form, when there
// is not exactly one closing </PLAYLISTS> line, or when an Id stands on two NODE lines.
std::vector<std::string> node_ids(std::string_view raw);

// ---------------------------------------------------------------------------
// The line editor. A playlist or folder is named by its decimal database id, or ROOT for
// the top of the tree; in the file its Id text is that number in upper-case hexadecimal
// without prefix or leading zeros (12345 -> 3039), ROOT -> 0. node_line, add_node,
// remove_node, update_node and put_line first validate `raw` and throw XmlRefused with one
// of the three messages above, in that order of checks.

inline constexpr std::string_view ROOT = "root";
inline constexpr std::string_view kTempSuffix = ".provisoire";  // write_atomic's temporary file
inline constexpr std::string_view kLineFormRefusal = "La ligne à remettre n'a pas la forme connue.";
// A file whose NODE lines all lie below its closing line gives add_node no model line.
inline constexpr std::string_view kNoModelRefusal = "Aucune ligne de playlist ne précède la fin de la liste.";
// "La playlist <id> n'est pas dans la liste." / "... est déjà dans la liste.", the id as
// the caller passed it.
std::string not_listed_refusal(std::string_view playlist_id);
std::string already_listed_refusal(std::string_view playlist_id);

// The Id text of a decimal id or ROOT ("007" gives "7"). Throws std::invalid_argument
// (a programming error, not XmlRefused) for anything else.
std::string hex_id(std::string_view playlist_id);

// The file cut into lines after every LF, CR LF and lone CR, each with its line end;
// joined they give `raw` back byte for byte. No validation.
std::vector<std::string_view> split_lines(std::string_view raw);

// The playlist's NODE line exactly as stored (indentation and line end included), or
// nothing when it has none. Throws XmlRefused only for a file of another form.
std::optional<std::string> node_line(std::string_view raw, std::string_view playlist_id);
// The decimal id and the Timestamp of every NODE line, in file order (one validation
// for the whole file). A Timestamp too long for 64 bits reads as nothing. Throws
// XmlRefused as node_ids does.
std::vector<std::pair<std::string, std::optional<std::int64_t>>> node_timestamps(std::string_view raw);
// `raw` with a new line directly above the closing line: the indentation and line end of
// the nearest NODE line above the closing line, Id and ParentId in hexadecimal,
// Attribute and Timestamp in decimal, Lib_Type and CheckType "0". Throws XmlRefused
// already_listed_refusal when the playlist has a line, kNoModelRefusal without a model.
std::string add_node(std::string_view raw, std::string_view playlist_id, std::string_view parent_id,
                     std::int64_t attribute, std::int64_t timestamp_ms);
// `raw` without the playlist's line (the lines of its children stay). Throws XmlRefused
// not_listed_refusal when it has none.
std::string remove_node(std::string_view raw, std::string_view playlist_id);
// `raw` with the playlist's line rebuilt in place: ParentId and Timestamp replaced when
// given, every other byte of the line kept. Neither given: `raw` unchanged. Throws
// XmlRefused not_listed_refusal when it has no line.
std::string update_node(std::string_view raw, std::string_view playlist_id,
                        const std::optional<std::string>& parent_id = std::nullopt,
                        std::optional<std::int64_t> timestamp_ms = std::nullopt);
// Puts back a line saved by node_line: replaces the playlist's line, or inserts it
// directly above the closing line when the playlist has none; `line` none removes the
// playlist's line (not_listed_refusal when there is none). `line` goes in byte for byte
// and must be a NODE line of the known form with its line end, else XmlRefused
// kLineFormRefusal. Its Id is not compared with `playlist_id`, but an Id that another
// line of the file holds is refused (kDuplicateRefusal): the result would be unreadable.
std::string put_line(std::string_view raw, std::string_view playlist_id, const std::optional<std::string>& line);
// The number of distinct lines (line ends included) found in one version and not in the
// other: a replaced line counts 2, an added or removed line 1, a moved line 0. No validation.
std::size_t changed_lines(std::string_view before, std::string_view after);

// Replaces the file at `path` with `raw`: writes `path` + ".provisoire" (an earlier
// leftover is replaced), syncs it, renames it over `path`, and removes the temporary file
// whatever happened. The folder is not synced. File-system errors pass after the removal,
// with `path` still holding its old bytes. `ops` is the seam where tests inject faults.
void write_atomic(const std::filesystem::path& path, std::string_view raw,
                  base::fsutil::FileOps& ops = base::fsutil::real_ops());

}  // namespace formats::rekordbox::rbxml
