/*
 * Keeps a sealed record of a database file's page digests beside a backup folder, so that a later
 * check can work from what changed since. digest_pages makes the digests, record_bytes lays them
 * out with the library's origin and the standing, and load_record parses that same layout, so the
 * two must change together. known_sound settles a copy equal to the record; differing_pages_sound
 * takes the digests of one that is not, tests the kept reference against the record, then examines
 * the tables behind the changed pages.
 */
#include "tessera/rbwrite/rbverified.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/logging.hpp"
#include "tessera/rbwrite/rbpages.hpp"
#include "tessera/rbwrite/rbsound.hpp"
#include "tessera/rbwrite/rbverified_internal.hpp"
#include "tessera/core/tache.hpp"

namespace tessera::rbverified {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "TSVP";
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kFirstVersion = 1;  // no standing after the digests
constexpr std::uint32_t kLibraryRead = 1;   // the flag of Standing::library_read
constexpr std::size_t kDigestSize = 16;   // of each page: the head of its SHA-256
constexpr std::size_t kSealSize = 32;     // the SHA-256 of the whole record, at its end
// Below this many pages one thread digests the file: threads would cost more than they save.
constexpr std::uint64_t kPagesPerPart = 4096;
constexpr unsigned kMostParts = 4;

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.rbverified"); }

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Method = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

Method sha256() {
  Method md(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  if (!md) throw std::runtime_error("SHA-256 unavailable");
  return md;
}

// Starts the context afresh on each call, so one context serves many pages in turn, but two
// threads must not share one.
std::array<std::uint8_t, 32> digest(const EVP_MD* md, EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data, size) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

// Owns the descriptor, hence no copies: a second owner would close it twice. Reads carry their own
// offset, so several threads can share one File.
class File {
 public:
  explicit File(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::uint64_t size() const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw std::system_error(errno, std::generic_category(), "cannot measure");
    return static_cast<std::uint64_t>(end);
  }
  // Reads up to `size` bytes at `offset`; returns the bytes read (fewer only at the end).
  std::size_t read_at(char* buffer, std::size_t size, std::uint64_t offset) const {
    // An empty seam means pread. One that is set replaces it and must answer alike: bytes read, 0
    // at the end, or negative with errno set.
    const internal::ReadAt& seam = internal::read_at();
    std::size_t got = 0;
    while (got < size) {
      char* const into = buffer + got;
      const std::size_t want = size - got;
      const std::uint64_t at = offset + got;
      const ssize_t n = seam ? seam(path_, fd_, into, want, at) : ::pread(fd_, into, want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read");
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  fs::path path_;
  int fd_;
};

// Lowest byte first whatever the machine's own order: 258 is written as 02 01 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads the record front to back; every read past the end fails.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::string_view take(std::size_t n) {
    // Compared by subtraction because at_ + n could overflow for a huge n; at_ never passes the
    // size, so the difference cannot wrap.
    if (n > data_.size() - at_) throw std::runtime_error("record cut short");
    const auto out = data_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::uint64_t number(int bytes) {
    const auto raw = take(static_cast<std::size_t>(bytes));
    std::uint64_t v = 0;
    // Goes from the last byte down, undoing put32 and put64: 02 01 00 00 gives 258 again.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(raw[static_cast<std::size_t>(i)]);
    return v;
  }
  bool done() const { return at_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

}  // namespace

internal::ReadAt& internal::read_at() {
  static ReadAt seam;
  return seam;
}

// Cuts the pages into contiguous ranges, one per thread, each worker with its own context and
// buffer but all reading through one File.
PageDigests digest_pages(const fs::path& file, std::uint32_t page_size) {
  if (page_size == 0) throw std::invalid_argument("page size 0");
  const File source(file);
  PageDigests out;
  out.page_size = page_size;
  out.file_size = source.size();
  // Rounds up so that a partial last page counts: 10000 bytes in pages of 4096 make 3 pages, the
  // last of 1808 bytes. An empty file has none.
  const std::uint64_t pages = (out.file_size + page_size - 1) / page_size;
  // Sized before any thread starts: each worker then fills only its own slots, which needs no
  // lock.
  out.pages.resize(static_cast<std::size_t>(pages));
  // 10000 pages give 2 parts; 100000 would give 24 and are held to 4, or to fewer when coeurs() is
  // lower. The inner max keeps the upper bound at 1 or more, as clamp requires.
  const unsigned parts = static_cast<unsigned>(std::clamp<std::uint64_t>(
      pages / kPagesPerPart, 1, std::min<std::uint64_t>(kMostParts, static_cast<std::uint64_t>(std::max(1, tache::coeurs())))));
  // An exception that left a thread's function would end the process, so each part parks its own
  // here until the joins are done.
  std::vector<std::exception_ptr> failures(parts);
  auto digest_part = [&](unsigned part) {
    try {
      const Method md = sha256();
      Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      if (!ctx) throw std::runtime_error("SHA-256 unavailable");
      // Each part ends where the next begins, so no page is missed or done twice: 10 pages in 3
      // parts split as 0-3, 3-6 and 6-10, the end excluded.
      const std::uint64_t first = pages * part / parts;
      const std::uint64_t last = pages * (part + 1) / parts;
      // About 1 MiB per read, 256 pages of 4096 bytes, and still one page when a page is larger
      // than that.
      const std::uint64_t chunk_pages = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / page_size);
      std::vector<char> buffer(static_cast<std::size_t>(chunk_pages * page_size));
      for (std::uint64_t p = first; p < last; p += chunk_pages) {
        const std::uint64_t count = std::min(chunk_pages, last - p);
        const std::size_t got = source.read_at(buffer.data(), static_cast<std::size_t>(count * page_size), p * page_size);
        for (std::uint64_t k = 0; k < count; ++k) {
          const std::size_t at = static_cast<std::size_t>(k * page_size);
          if (at >= got) throw std::runtime_error("file shrank while read");
          // A short last page is digested over the bytes it has, without padding.
          const std::size_t size = std::min<std::size_t>(page_size, got - at);
          const auto full = digest(md.get(), ctx.get(), buffer.data() + at, size);
          std::copy_n(full.begin(), kDigestSize, out.pages[static_cast<std::size_t>(p + k)].begin());
        }
      }
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned part = 1; part < parts; ++part) threads.emplace_back(digest_part, part);
  // The calling thread does part 0 itself. Its exceptions are parked too, so they cannot skip the
  // joins below.
  digest_part(0);
  for (auto& t : threads) t.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return out;
}

// Returns page numbers counted from 1, as SQLite does, in rising order. Pages that only one side
// has count as different: 3 pages against 5 with the same first three give 4 and 5. Unequal page
// sizes make every page differ.
std::vector<std::uint32_t> differing_pages(const PageDigests& older, const PageDigests& newer) {
  const std::size_t longest = std::max(older.pages.size(), newer.pages.size());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < longest; ++i) {
    const bool both = i < older.pages.size() && i < newer.pages.size();
    if (older.page_size != newer.page_size || !both || older.pages[i] != newer.pages[i]) {
      out.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }
  return out;
}

std::string record_bytes(const rbwrite::Identity& identity, const PageDigests& digests, const Standing& standing) {
  std::string out(kMagic);
  put32(out, kVersion);
  // Stored with its length in front and compared byte for byte on loading, so origin_json must
  // give the same text for the same identity.
  const std::string origin = rbwrite::origin_json(identity);
  put32(out, static_cast<std::uint32_t>(origin.size()));
  out += origin;
  put32(out, digests.page_size);
  put64(out, digests.file_size);
  put64(out, digests.pages.size());
  out.reserve(out.size() + digests.pages.size() * kDigestSize + kSealSize);
  for (const auto& page : digests.pages) out.append(reinterpret_cast<const char*>(page.data()), page.size());
  put32(out, standing.library_read ? kLibraryRead : 0);
  put32(out, static_cast<std::uint32_t>(standing.proven.size()));
  for (const auto& table : standing.proven) {
    put32(out, static_cast<std::uint32_t>(table.size()));
    out += table;
  }
  const Method md = sha256();
  Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) throw std::runtime_error("SHA-256 unavailable");
  // The seal covers every byte before it, magic and version included, so nothing may be appended
  // between this and the end.
  const auto seal = digest(md.get(), ctx.get(), out.data(), out.size());
  out.append(reinterpret_cast<const char*>(seal.data()), seal.size());
  return out;
}

fs::path record_file(const fs::path& backup_dir) {
  // A path with a trailing slash has an empty filename; its parent is then the folder itself. Both
  // spellings thus name one record, beside the folder and not inside it.
  const fs::path base = backup_dir.filename().empty() ? backup_dir.parent_path() : backup_dir;
  return base.parent_path() / (base.filename().string() + std::string(RECORD_SUFFIX));
}

void save(const fs::path& backup_dir, const rbwrite::Identity& identity, const PageDigests& digests,
          const Standing& standing, base::fsutil::FileOps& ops) {
  base::fsutil::write_atomically(record_file(backup_dir), record_bytes(identity, digests, standing), {}, ops);
}

std::optional<PageDigests> load(const fs::path& backup_dir, const rbwrite::Identity& identity) {
  auto record = load_record(backup_dir, identity);
  if (!record) return std::nullopt;
  return std::move(record->pages);
}

// Returns nothing when the record is absent, belongs to another library or cannot be used; only
// the last case logs a warning.
std::optional<Record> load_record(const fs::path& backup_dir, const rbwrite::Identity& identity) {
  try {
    const auto bytes = base::fsutil::read_optional(record_file(backup_dir));
    if (!bytes) return std::nullopt;
    // Without this check the subtraction below would wrap for a file shorter than the seal.
    if (bytes->size() < kSealSize) throw std::runtime_error("record cut short");
    const std::string_view body(bytes->data(), bytes->size() - kSealSize);
    const Method md = sha256();
    Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) throw std::runtime_error("SHA-256 unavailable");
    const auto seal = digest(md.get(), ctx.get(), body.data(), body.size());
    if (std::memcmp(seal.data(), bytes->data() + body.size(), kSealSize) != 0) throw std::runtime_error("record damaged");
    Reader in(body);
    if (in.take(kMagic.size()) != kMagic) throw std::runtime_error("not a record");
    const auto version = in.number(4);
    if (version != kVersion && version != kFirstVersion) throw std::runtime_error("not a record");
    const auto origin_size = static_cast<std::size_t>(in.number(4));
    if (in.take(origin_size) != rbwrite::origin_json(identity)) return std::nullopt;  // another library's
    PageDigests out;
    out.page_size = static_cast<std::uint32_t>(in.number(4));
    out.file_size = in.number(8);
    const std::uint64_t count = in.number(8);
    // The page size is tested first because it divides. The count must fit both the file size and
    // the bytes present before it sizes the vector, so an absurd count cannot claim huge memory.
    if (out.page_size == 0 || count != (out.file_size + out.page_size - 1) / out.page_size ||
        count > body.size() / kDigestSize) {
      throw std::runtime_error("record inconsistent");
    }
    out.pages.resize(static_cast<std::size_t>(count));
    for (auto& page : out.pages) {
      const auto raw = in.take(kDigestSize);
      std::memcpy(page.data(), raw.data(), kDigestSize);
    }
    Standing standing;
    // A version 1 record ends after its digests: it counts as library_read with no table proven.
    if (version == kFirstVersion) {
      standing.library_read = true;
    } else {
      const auto flags = in.number(4);
      // An unknown flag refuses the whole record, since its meaning for the standing would be
      // lost.
      if ((flags & ~std::uint64_t{kLibraryRead}) != 0) throw std::runtime_error("record flags");
      standing.library_read = (flags & kLibraryRead) != 0;
      const auto tables = in.number(4);
      // A false table count cannot loop for long: each round takes at least 4 bytes, and take
      // throws at the end of the body.
      for (std::uint64_t t = 0; t < tables; ++t) {
        const auto size = static_cast<std::size_t>(in.number(4));
        standing.proven.insert(std::string(in.take(size)));
      }
    }
    if (!in.done()) throw std::runtime_error("record too long");
    return Record{std::move(out), std::move(standing)};
  } catch (const std::exception& e) {
    log()->warn("Relevé de la dernière vérification ignoré : {}", e.what());
    return std::nullopt;
  }
}

fs::path reference_file(const fs::path& backup_dir) {
  const fs::path base = backup_dir.filename().empty() ? backup_dir.parent_path() : backup_dir;
  return base.parent_path() / (base.filename().string() + std::string(REFERENCE_SUFFIX));
}

fs::path provisional_reference(const fs::path& backup_dir) {
  return reference_file(backup_dir).string() + ".provisoire";
}

// Files of unequal size, or one that ends early while read, give false; a failed open or read
// throws. Two empty files are equal.
bool same_bytes(const fs::path& a, const fs::path& b) {
  const File left(a), right(b);
  const std::uint64_t size = left.size();
  if (right.size() != size) return false;
  constexpr std::size_t kPart = std::size_t{1} << 20;
  std::vector<char> x(kPart), y(kPart);
  for (std::uint64_t at = 0; at < size; at += kPart) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPart, size - at));
    if (left.read_at(x.data(), want, at) != want || right.read_at(y.data(), want, at) != want) return false;
    if (std::memcmp(x.data(), y.data(), want) != 0) return false;
  }
  return true;
}

void keep_reference(const fs::path& backup_dir, const fs::path& checked) {
  // The rename replaces an earlier reference and takes `checked` away from its old path; both must
  // lie on one file system. The record is not touched here, and differing_pages_sound ignores a
  // reference that does not match it.
  fs::rename(checked, reference_file(backup_dir));
  base::fsutil::real_ops().sync_dir(reference_file(backup_dir).parent_path());
}

// nullopt means not proven, which is not the same as damaged. `digests` must describe the very
// file that open_copy opens, as nothing here compares the two.
std::optional<Standing> differing_pages_sound(const fs::path& backup_dir,
                                              const std::function<base::sql::Database()>& open_copy,
                                              const rbwrite::Identity& identity, const PageDigests& digests,
                                              unsigned workers) {
  try {
    const auto recorded = load_record(backup_dir, identity);
    const fs::path reference = reference_file(backup_dir);
    std::error_code ec;
    if (!recorded || recorded->pages.page_size != digests.page_size || !fs::is_regular_file(reference, ec)) {
      return std::nullopt;
    }
    // The reference is only what the record says it is when every one of its pages says so.
    if (digest_pages(reference, recorded->pages.page_size) != recorded->pages) {
      log()->info("Référence de la dernière vérification écartée : elle n'a plus les octets du relevé.");
      return std::nullopt;
    }
    const std::vector<std::uint32_t> changed = differing_pages(recorded->pages, digests);
    base::sql::Database older = rbwrite::open_database(reference, rbwrite::OpenAs::kImmutable);
    base::sql::Database newer = open_copy();
    const auto tables = rbpages::written_tables(older, newer, changed);
    if (!tables || !rbpages::pages_accounted(older, newer, changed)) return std::nullopt;
    std::vector<std::string> checked = *tables;
    // The schema table is checked whichever tables were written. It goes into this copy only, so
    // that `tables` keeps the count compared further down.
    checked.insert(checked.begin(), "sqlite_master");
    if (!rbsound::quick_tables(open_copy, checked, workers)) return std::nullopt;
    Standing standing;
    standing.proven = recorded->standing.proven;
    std::vector<std::string> candidates;
    for (const std::string& table : *tables) {
      // A written table loses its proven mark, and only one that had it may win it back. With A
      // and B proven and B and C written, A stays, B is a candidate and C is not.
      if (standing.proven.erase(table) != 0) candidates.push_back(table);
    }
    const std::set<std::string> followed = rbpages::indexes_follow(older, newer, changed, candidates);
    standing.proven.insert(followed.begin(), followed.end());
    // In that example followed holds B at most, 1 against 2 written tables, so library_read is
    // dropped. With no table written, 0 equals 0 and the recorded value carries over.
    const bool every_changed_proven = followed.size() == tables->size();
    standing.library_read = recorded->standing.library_read && every_changed_proven;
    return standing;
  } catch (const std::exception& e) {
    log()->info("Pages changées depuis la dernière vérification non prouvées : {}", e.what());
    return std::nullopt;
  }
}

// `digests` is filled once a record of this page size is found, and stays filled when the answer
// is false, so the caller need not digest the copy again. `standing` is written only on true.
bool known_sound(const fs::path& backup_dir, const fs::path& copy, const rbwrite::Identity& identity,
                 std::uint32_t page_size, std::optional<PageDigests>& digests, Standing* standing) {
  const auto recorded = load_record(backup_dir, identity);
  if (!recorded || recorded->pages.page_size != page_size) return false;
  digests = digest_pages(copy, page_size);
  if (*digests != recorded->pages) return false;
  if (standing != nullptr) *standing = recorded->standing;
  return true;
}

}  // namespace tessera::rbverified
