// The record of the bytes the last verified batch left: a digest of each raw page of the
// database file the batch's verification checked, bound to the library's identity, and
// beside it the reference, the very file that was checked. A check's verdict is a function
// of the file's bytes, so a backup whose every page has the recorded digest needs no
// whole-file check of its own (it passed one), and the pages a batch writes are told by
// digests instead of a second read of the backup. When another program changed the library
// since, only the pages that differ from the record are proven, against the reference: the
// trees they belong to are checked, every other page is the bytes that passed.
// Callers: the batch engine (backup before each batch, verification, record after each
// verified batch).
// Thread-safety: no state; callers hold the batch lock while they read or write a record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsutil.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace tessera::rbverified {

// The record is the sibling "<name>-verification.pages" of the backup folder.
inline constexpr std::string_view RECORD_SUFFIX = "-verification.pages";
std::filesystem::path record_file(const std::filesystem::path& backup_dir);

// The first 16 bytes of the SHA-256 of each page of a file, read raw (pages from 1; a
// last page cut short by the end of the file is digested as it stands).
struct PageDigests {
  std::uint32_t page_size = 0;
  std::uint64_t file_size = 0;
  std::vector<std::array<std::uint8_t, 16>> pages;
  bool operator==(const PageDigests&) const = default;
};

// The digests of `file` in pages of `page_size` bytes, read side by side in parts. Throws
// std::system_error when the file cannot be read, std::invalid_argument for a page size 0.
PageDigests digest_pages(const std::filesystem::path& file, std::uint32_t page_size);

// What a verified state is known to pass beyond "PRAGMA quick_check": the tables whose
// indexes were proven to hold exactly their rows (by a full check, or page by page from a
// state where they were), and whether the library's reading succeeded on these bytes or on
// bytes of which every table that changed since is one of those.
struct Standing {
  bool library_read = false;
  std::set<std::string> proven;
  bool operator==(const Standing&) const = default;
};

// The numbers (from 1) of the pages whose digests differ, pages past the end of either
// side included; the whole range of both when the page sizes differ.
std::vector<std::uint32_t> differing_pages(const PageDigests& older, const PageDigests& newer);

// The record's exact bytes: "TSVP", version 2, the identity as origin_json, the page size,
// the file size, the page count, the digests, the standing (a word of flags, 1 for the
// library read; the count of proven tables, then each name's length and bytes, in name
// order), then the SHA-256 of all that (so that a damaged record is never taken for one).
// All numbers little-endian. A record of version 1 ends after the digests.
std::string record_bytes(const rbwrite::Identity& identity, const PageDigests& digests, const Standing& standing = {});

// Replaces the record of `backup_dir` atomically (temporary file, flush, rename, flush of
// the folder). Throws the file system's error; an earlier record is then left whole.
void save(const std::filesystem::path& backup_dir, const rbwrite::Identity& identity, const PageDigests& digests,
          const Standing& standing = {}, base::fsutil::FileOps& ops = base::fsutil::real_ops());

// The recorded digests and standing when the record exists, is whole and was made for
// `identity`; nothing otherwise (absent, unreadable, damaged, another library's, another
// version). A record of version 1, made when every verified batch had its library read
// whole, stands for a library read and no table proven. Never throws.
struct Record {
  PageDigests pages;
  Standing standing;
};
std::optional<Record> load_record(const std::filesystem::path& backup_dir, const rbwrite::Identity& identity);
// load_record's digests alone.
std::optional<PageDigests> load(const std::filesystem::path& backup_dir, const rbwrite::Identity& identity);

// Whether `copy` (a backup's database) holds exactly the bytes the record of `backup_dir`
// describes for `identity`, in pages of `page_size`: every page's digest equal, and no page
// more or less. The copy's digests go to `digests` whenever they were taken (a record of
// that library and page size exists), equal or not. Throws what digest_pages throws.
// When `standing` is given, it receives the record's standing whenever the copy's bytes
// are the record's.
bool known_sound(const std::filesystem::path& backup_dir, const std::filesystem::path& copy,
                 const rbwrite::Identity& identity, std::uint32_t page_size, std::optional<PageDigests>& digests,
                 Standing* standing = nullptr);

// The reference is the sibling "<name>-verification.db" of the backup folder: a private
// copy of the bytes the record describes (its digests are checked before any use).
inline constexpr std::string_view REFERENCE_SUFFIX = "-verification.db";
std::filesystem::path reference_file(const std::filesystem::path& backup_dir);
// Where a verification makes the clone that may become the reference: the reference's
// name + ".provisoire", on the same file system.
std::filesystem::path provisional_reference(const std::filesystem::path& backup_dir);

// Whether two files hold the same bytes (compared in parts, the first difference ends it).
// Throws std::system_error when a file cannot be read.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// Replaces the reference of `backup_dir` by `checked` (a file on the same file system,
// moved in one rename). Throws the file system's error; the old reference is then left.
void keep_reference(const std::filesystem::path& backup_dir, const std::filesystem::path& checked);

// Whether a backup's database (opened by `open_copy`, its page digests `digests`) passes
// "PRAGMA quick_check", told from the pages whose digests differ from the record of
// `backup_dir` for `identity`: the reference holds exactly the recorded bytes, every page of
// the backup is used once as the reference's pages are (rbpages::pages_accounted, against the
// reference), and quick_check(t) of each table whose b-trees hold a differing page, and of
// the schema table, is "ok", on up to `workers` connections. Its standing when it does: the
// record's tables proven that no differing page touches, and those whose indexes follow
// their rows page by page (rbpages::indexes_follow); the library read when the record's was
// and every table the differing pages touch is proven. Nothing when there is no such record
// or reference, or when any of that fails or cannot be told: the whole check then runs.
// Never throws.
std::optional<Standing> differing_pages_sound(const std::filesystem::path& backup_dir,
                                              const std::function<base::sql::Database()>& open_copy,
                                              const rbwrite::Identity& identity, const PageDigests& digests,
                                              unsigned workers);

}  // namespace tessera::rbverified
