// The record of the bytes the last verified batch left: a digest of each raw page of the
// database file the batch's verification checked, bound to the library's identity. A
// check's verdict is a function of the file's bytes, so a backup whose every page has the
// recorded digest needs no whole-file check of its own (it passed one), and the pages a
// batch writes are told by digests instead of a second read of the backup. The file is
// only read raw: nothing is decrypted to compare it.
// Callers: the batch engine (backup before each batch, verification, record after each
// verified batch).
// Thread-safety: no state; callers hold the batch lock while they read or write a record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The numbers (from 1) of the pages whose digests differ, pages past the end of either
// side included; the whole range of both when the page sizes differ.
std::vector<std::uint32_t> differing_pages(const PageDigests& older, const PageDigests& newer);

// The record's exact bytes: "TSVP", version 1, the identity as origin_json, the page size,
// the file size, the page count, the digests, then the SHA-256 of all that (so that a
// damaged record is never taken for one).
std::string record_bytes(const rbwrite::Identity& identity, const PageDigests& digests);

// Replaces the record of `backup_dir` atomically (temporary file, flush, rename, flush of
// the folder). Throws the file system's error; an earlier record is then left whole.
void save(const std::filesystem::path& backup_dir, const rbwrite::Identity& identity, const PageDigests& digests,
          base::fsutil::FileOps& ops = base::fsutil::real_ops());

// The recorded digests when the record exists, is whole and was made for `identity`;
// nothing otherwise (absent, unreadable, damaged, another library's). Never throws.
std::optional<PageDigests> load(const std::filesystem::path& backup_dir, const rbwrite::Identity& identity);

// Whether `copy` (a backup's database) holds exactly the bytes the record of `backup_dir`
// describes for `identity`, in pages of `page_size`: every page's digest equal, and no page
// more or less. The copy's digests go to `digests` whenever they were taken (a record of
// that library and page size exists), equal or not. Throws what digest_pages throws.
bool known_sound(const std::filesystem::path& backup_dir, const std::filesystem::path& copy,
                 const rbwrite::Identity& identity, std::uint32_t page_size,
                 std::optional<PageDigests>& digests);

}  // namespace tessera::rbverified
