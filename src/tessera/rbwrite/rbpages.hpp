// The row comparison of two copies of one encrypted database, limited to what was written.
// SQLCipher writes every page it rewrites with a fresh IV and MAC, so a page whose stored
// bytes are equal in both files was not rewritten and holds the same rows on both sides.
// The pages that differ are mapped to their b-trees (interior pages read on both sides,
// overflow chains of the changed leaves followed, every chain when an overflow page was
// rewritten alone) and the row comparison of rbdiff runs on the rows of the changed
// leaves, and of the leaves whose overflow pages changed, only. Whatever cannot be told for sure (a changed page
// that belongs to no b-tree, a table whose changed leaves pass about a tenth of its
// leaves, a table without rowid or unique key, a structure that does not parse) falls
// back to rbdiff's full comparison of that table, or of every table. The same map tells
// which tables were written, whether every page is still used once, and whether the
// indexes of a written table still hold exactly its rows (told from its written pages).
// Callers: the batch engine's verification (module rbbatch) and the proof of a backup's
// pages that differ from the last verified state (module rbverified).
// Thread-safety: no state; connections belong to their callers.
// Sources: rbpages.cpp (pages, rows, accounting), rbpages_indexes.cpp (indexes), and the
// page map they share, rbpages_internal.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "tessera/rbwrite/rbdiff.hpp"

namespace tessera::rbpages {

// A table is compared whole past this share of its leaves written (in percent).
inline constexpr std::uint64_t kWholeTablePercent = 10;

// The numbers (from 1) of the pages of `page_size` bytes whose stored bytes differ between
// the two files; pages past the end of the shorter file count as differing. Throws
// std::system_error when a file cannot be read.
std::vector<std::uint32_t> written_pages(const std::filesystem::path& older, const std::filesystem::path& newer,
                                         std::uint32_t page_size);

// How a comparison went, for tests and benchmarks.
struct Reading {
  std::size_t written = 0;                // pages whose bytes differ
  bool everything = false;                // every table compared whole (a page of no known use)
  std::vector<std::string> whole_tables;  // tables compared whole, in name order
};

// rbdiff::diff_connections(older, newer), reading only the rows of the leaves that
// `written` (from written_pages of the two connections' files) touches. Same result and
// same refusals.
rbdiff::Diff diff_written(base::sql::Database& older, base::sql::Database& newer, const std::vector<std::uint32_t>& written,
                          Reading* reading = nullptr);

// diff_written of two files: opens both as rbdiff::diff_databases does (the key of the
// rekordbox layer) and compares their pages first.
rbdiff::Diff diff_files(const std::filesystem::path& before, const std::filesystem::path& after,
                        Reading* reading = nullptr);

// The tables (in name order) whose own b-tree, or the b-tree of one of their indexes, holds
// a page of the newer file that `written` lists: the only tables whose rows or index
// entries can differ from the older file's. Every other table and index is the same bytes
// in both files. Nothing when that cannot be told: the schemas differ, a written page of
// the newer file belongs to no b-tree, overflow chain or the freelist, or a structure does
// not parse. The schema table itself is never listed (it is equal when this answers).
std::optional<std::vector<std::string>> written_tables(base::sql::Database& older, base::sql::Database& newer,
                                                       const std::vector<std::uint32_t>& written);

// Whether every page of the newer file is used exactly once, by a b-tree, an overflow
// chain or the freelist, with the freelist's length the one its header gives: the page
// accounting of the whole-file check, told without reading the pages nobody wrote. It
// takes the older file to pass that check, and reads only the interior pages of both files,
// their freelists and the `written` pages: a page left alone is a b-tree page on both sides
// or on neither, and lies on a chain of a page left alone on both sides or on neither, so
// the chains of the pages left alone are the same pages as before. False when that cannot
// be told (a written page of no known use, a chain of a page left alone that was written,
// pointer maps, a lock-byte page, a structure that does not parse); the whole check then
// has to run. The written b-trees' own structure is not judged here.
bool pages_accounted(base::sql::Database& older, base::sql::Database& newer, const std::vector<std::uint32_t>& written);

// One index of a table whose entries can be judged by searches and by reading its pages:
// each key column a plain stored column, ascending, in the binary collation; the index not
// partial and an entry of the schema. The affinity of each key column: 't' text, 'n' one
// of the numeric ones, 'b' none.
struct PlainIndex {
  std::string name;
  std::vector<std::string> columns;
  std::vector<char> affinities;
  bool unique = false;
  bool operator==(const PlainIndex&) const = default;
};
// The indexes of `table`, by name, when every one is plain and the table has rowids that no
// column's name hides; nothing otherwise.
std::optional<std::vector<PlainIndex>> plain_indexes(base::sql::Database& connection, const std::string& table);

// The tables of `tables` whose indexes hold, in the newer file, exactly one entry for each
// of their rows, under the row's values and rowid, where a search by key finds it, given
// that they did in the older file and that the pages are accounted (pages_accounted): what the
// entries of the index pages written or moved (read on both sides) add and remove is what
// the rows of the table's leaves written or moved (read on both sides) add and remove;
// those pages, and the interior pages above them, are in key order and lie between the
// keys that lead to them; and a UNIQUE index gains no second entry of a key without nulls.
// This is what "PRAGMA integrity_check(table)" adds to quick_check(table), told from the
// pages that differ. A table is left out when that does not hold or cannot be told
// (indexes that are not plain, a record or page that does not parse, a key of a class its
// column would convert): its full check then has to run. Never throws for the files'
// contents.
std::set<std::string> indexes_follow(base::sql::Database& older, base::sql::Database& newer,
                                     const std::vector<std::uint32_t>& written, const std::vector<std::string>& tables);

}  // namespace tessera::rbpages
