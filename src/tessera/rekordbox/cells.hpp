// How the system reads one cell of a rekordbox table: whether it counts as set, and its
// text. A column's storage class varies between libraries (a count held as text, a mark
// as a real, an identifier as an integer), and each reader has kept the reading its
// results depend on; each rule here is named after what it treats as unset, so a caller
// says which reading it applies and the differences stay visible in one place.
// Callers: the collection readers, the write transaction and its diff, the batch engine,
// the edit operations. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/sqlite.hpp"

namespace tessera::rekordbox {

// True for NULL only.
bool is_null(const base::sql::Value& v);

// ---------------------------------------------------------------------------
// Unset rules: each returns true when the cell counts as unset. NULL is unset under every
// rule; NaN is a set real. The first seven treat a number equal to 0 (integer 0, real 0.0 or
// -0.0) as unset and differ on texts and blobs.

// Only NULL and the number 0: every text ("" and "0" included) and every blob is set.
// rekordbox's marks as the write transaction and its diff read them.
bool is_null_or_zero(const base::sql::Value& v);
// Also the empty text and the empty blob (Python's falsy values): the catalogue and the
// sync-state audit.
bool is_null_zero_or_empty(const base::sql::Value& v);
// Also the empty text; every blob is set: My Tags and track fields.
bool is_null_zero_or_empty_text(const base::sql::Value& v);
// Also the empty text, the text "0" (exactly) and the empty blob: the shared edit rules.
bool is_null_zero_empty_or_text_zero(const base::sql::Value& v);
// A count that may be held as text: also the empty text and a text that reads as the whole
// number 0 (base::text::parse_int: " 0 ", "00", "-0"); any other text and every blob is set.
// The removal from the collection.
bool is_zero_count(const base::sql::Value& v);
// Unset when its text (cell_text with RealText::kWhole, BlobText::kNone) is "" or "0": NULL,
// the number 0, "", "0" and every blob. The track import.
bool is_blank_or_zero_text(const base::sql::Value& v);
// whole_number_or_zero gives 0: NULL, the number 0, a real between -1 and 1, a text that
// reads as no whole number or as 0 ("", "abc", " 0 ") and every blob. The file replacement.
bool is_whole_number_zero(const base::sql::Value& v);

// A mark read as an integer: NULL, the integer 0 and a text that reads as the whole number
// 0 (base::text::parse_int) are unset; every real (0.0 included), other texts ("" included) and
// blobs are set. The playlist tree.
bool is_null_or_integer_zero(const base::sql::Value& v);
// A text column: NULL and the empty text are unset; every number (0 included) and blob is set.
bool is_null_or_empty_text(const base::sql::Value& v);

// A cell that may be missing (Row::find gives nullptr) is set when present and not unset
// under `is_unset`, one of the rules above: is_set(row.find("usn"), is_null_or_zero).
inline bool is_set(const base::sql::Value* v, bool (&is_unset)(const base::sql::Value&)) {
  return v != nullptr && !is_unset(*v);
}

// ---------------------------------------------------------------------------
// Numbers

// The cell read as a whole number: an integer as it is, a real truncated toward zero (NaN
// and reals outside the 64-bit range give 0), a text that reads as a whole number once
// stripped of white space (base::text::strip, then base::text::parse_int); anything else gives 0.
std::int64_t whole_number_or_zero(const base::sql::Value& v);

// ---------------------------------------------------------------------------
// Text forms. Every form writes NULL as "", a text as stored and an integer in decimal;
// they differ in how a real and a blob are written.

enum class RealText {
  kNone,     // ""
  kWhole,    // a whole real as an integer ("3"), another with 17 significant digits
  kRepr,     // as Python's repr writes it ("3.0", "1e+16"): base::jsontext::float_repr
  kShortest  // as base::sql::describe writes it ("3.0", "1e+05")
};
enum class BlobText {
  kNone,      // ""
  kBytes,     // its bytes as they are
  kDescribed  // as base::sql::describe writes it (x'00ff')
};

std::string cell_text(const base::sql::Value& v, RealText reals, BlobText blobs);
// The same, moving a text out of `v` rather than copying it (catalogue reads of large
// collections).
std::string cell_text(base::sql::Value&& v, RealText reals, BlobText blobs);

}  // namespace tessera::rekordbox
