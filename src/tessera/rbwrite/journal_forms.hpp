// The JSON forms in which the batch journal stores the write engine's records: the change
// journal's entries and their values, the fingerprints of master.db, the changes of the
// playlist file's lines, and the comparison result as the incident log and tests show it.
// The records themselves are rbtx's and rbdiff's, whose contracts name no JSON; the journal
// file (its members, text form and durable writes) is rbbatch's.
// Callers: the batch engine (journals, verification, undo, resumption) and the restore of
// the backup history. Thread-safety: pure functions.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rbwrite/rbdiff.hpp"
#include "tessera/rbwrite/rbtx.hpp"

namespace tessera::rbtx {

// {"size", "mtime_ns", "sha256"} in this order.
nlohmann::ordered_json to_json(const Fingerprint& fp);
// Throws Mismatch "Empreinte de fichier illisible dans le journal." for another shape.
Fingerprint fingerprint_from_json(const nlohmann::ordered_json& j);

// {"op", "table", "key", "old"/"new"} in the journal's member order. Values: JSON null,
// integers, reals, texts; a blob (no rekordbox column holds one) as {"blob_hex": "..."}.
nlohmann::ordered_json to_json(const Entry& entry);
nlohmann::ordered_json to_json(const std::vector<Entry>& journal);
nlohmann::ordered_json value_to_json(const Value& v);
// Reads an entry back from a journal file. Throws Mismatch "Entrée de journal illisible."
// for an unknown op, a missing member or a value of another kind. Names are not checked
// here: whatever replays them goes through Tx or read_row, which check them.
Entry entry_from_json(const nlohmann::ordered_json& j);
std::vector<Entry> journal_from_json(const nlohmann::ordered_json& j);
Value value_from_json(const nlohmann::ordered_json& j);

}  // namespace tessera::rbtx

namespace tessera::rbdiff {

// {"table", "key", "avant", "apres"} per change, for logs and tests.
nlohmann::ordered_json to_json(const Diff& diff);

// {"playlist", "avant", "apres"}: each line as text decoded from Latin-1 (every byte one
// character), or null.
nlohmann::ordered_json to_json(const XmlOp& op);
// Reads a record back; a line holding a character above U+00FF cannot be a line of the
// file and throws formats::rekordbox::rbxml::XmlRefused "La ligne à remettre n'a pas la forme connue.";
// another shape throws rbtx::Mismatch "Entrée de journal illisible.".
XmlOp xml_op_from_json(const nlohmann::ordered_json& j);

}  // namespace tessera::rbdiff
