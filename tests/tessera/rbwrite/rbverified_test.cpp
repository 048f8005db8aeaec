// The record of the bytes the last verified batch left: written after each verified
// batch with the digests of exactly those bytes, refused when damaged or made for another
// library, and never standing for a check once any byte of the file changed: a damaged
// page is refused by the backup's own check, word for word as without a record.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbverified.hpp"
#include "tessera/rbwrite/rbverified_internal.hpp"

namespace {

using namespace batch_testing;
namespace rbverified = tessera::rbverified;
namespace rbwrite = tessera::rbwrite;

std::uint32_t page_size_of(const BatchLibrary& lib) {
  auto db = lib.open();
  return static_cast<std::uint32_t>(std::get<std::int64_t>(*db.scalar("PRAGMA page_size")));
}

// Changes one byte of `file` at `at` (from the end when negative).
void flip_byte(const fs::path& file, std::int64_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  f.seekg(at < 0 ? size + at : at);
  char c = 0;
  f.get(c);
  f.seekp(at < 0 ? size + at : at);
  f.put(static_cast<char>(c ^ 0x5a));
}

// The first 16 bytes of the SHA-256 of `bytes`: a page's digest, taken here on its own.
std::array<std::uint8_t, 16> head_of_sha256(std::string_view bytes) {
  unsigned char full[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), full, &length, EVP_sha256(), nullptr), 1);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(full, out.size(), out.begin());
  return out;
}

// Bytes that differ from page to page, so that a page read at the wrong place shows.
std::string varied_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// Little-endian numbers as the record stores them, written here byte by byte.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The record's body sealed with its SHA-256, as a record is written.
std::string sealed(std::string body) {
  unsigned char seal[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(body.data(), body.size(), seal, &length, EVP_sha256(), nullptr), 1);
  return body + std::string(reinterpret_cast<const char*>(seal), length);
}

// The same text with its last character changed: same length, other bytes.
std::string same_length_other(std::string text) {
  text.back() = text.back() == 'a' ? 'b' : 'a';
  return text;
}

// Where the page size lies: after "TSVP", the version and the origin with its length.
std::size_t page_size_at(const std::string& record) {
  std::uint32_t origin = 0;
  for (int i = 3; i >= 0; --i) origin = origin << 8 | static_cast<std::uint8_t>(record[8 + static_cast<std::size_t>(i)]);
  return 12 + origin;
}

// The record with its page count moved by `by`, resealed: whole, yet not the file it names.
std::string resealed_with_count(const std::string& whole, int by) {
  std::string b = whole.substr(0, whole.size() - 32);
  const std::size_t at = page_size_at(b) + 4 + 8;
  std::uint64_t count = 0;
  for (int i = 7; i >= 0; --i) count = count << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  count = static_cast<std::uint64_t>(static_cast<std::int64_t>(count) + by);
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((count >> (8 * i)) & 0xFF);
  return sealed(b);
}

// How the files read while a fake read stands in for pread: in pieces, interrupted, failing
// once or ending early, for one file or every one.
struct Reads {
  std::size_t piece = 0;                    // at most this many bytes a read; 0: as asked
  bool interrupted = false;                 // every other read of a thread interrupted before it reads
  std::optional<std::uint64_t> fails_at{};  // the first read that reaches this offset fails (EIO)
  std::optional<std::uint64_t> ends_at{};   // the file reads as ending here (it shrank)
  fs::path only{};                          // the file so read; the others read plainly (empty: all)
};

// Puts a fake read in place of pread while it lives. Every read that succeeds leaves errno
// at EINTR, as an earlier interruption would: only a failed read says anything by errno. A
// reader that never ends is stopped by an exception after far more reads than any file here
// needs.
class FakeReads {
 public:
  explicit FakeReads(const Reads& how) {
    rbverified::internal::read_at() = [how, failed = failed_, calls = calls_](
                                          const fs::path& file, int fd, char* buffer, std::size_t size,
                                          std::uint64_t offset) -> ssize_t {
      if (++*calls > 200000) throw std::logic_error("a read that never ends");
      if (!how.only.empty() && file != how.only) return ::pread(fd, buffer, size, static_cast<off_t>(offset));
      thread_local bool interrupt = false;
      if (how.interrupted && (interrupt = !interrupt)) {
        errno = EINTR;
        return -1;
      }
      if (how.fails_at && offset + size > *how.fails_at && !failed->exchange(true)) {
        errno = EIO;
        return -1;
      }
      if (how.ends_at) size = offset >= *how.ends_at ? 0 : std::min<std::uint64_t>(size, *how.ends_at - offset);
      if (how.piece != 0) size = std::min(size, how.piece);
      const ssize_t n = size == 0 ? 0 : ::pread(fd, buffer, size, static_cast<off_t>(offset));
      errno = EINTR;
      return n;
    };
  }
  ~FakeReads() { rbverified::internal::read_at() = nullptr; }
  FakeReads(const FakeReads&) = delete;
  FakeReads& operator=(const FakeReads&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<long>> calls_ = std::make_shared<std::atomic<long>>(0);
};

class VerifiedBatch : public ::testing::Test {
 protected:
  VerifiedBatch() {
    lib_.write();
    rbbatch::run(rbbatch::kKindPlaylists, rename_plan(lib_), lib_.db(), lib_.backups, lib_.options());
    identity_ = rbwrite::library_identity(lib_.db());
    page_size_ = page_size_of(lib_);
  }
  // The refusal of a batch on the library as it stands ("" when it passed); a refused
  // batch must leave the database's bytes as they were.
  std::string refusal() {
    const std::string before = sha256_of(lib_.db());
    std::string message;
    try {
      rbbatch::run(rbbatch::kKindPlaylists, rename_plan(lib_, "Encore"), lib_.db(), lib_.backups, lib_.options());
    } catch (const rbbatch::WriteRefused& e) {
      message = e.what();
      EXPECT_EQ(sha256_of(lib_.db()), before);
    }
    return message;
  }

  BatchLibrary lib_;
  rbwrite::Identity identity_;
  std::uint32_t page_size_ = 0;
};

TEST_F(VerifiedBatch, LeavesARecordOfTheBytesItChecked) {
  const auto recorded = rbverified::load(lib_.backups, identity_);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, rbverified::digest_pages(lib_.db(), page_size_));
  EXPECT_EQ(recorded->file_size, fs::file_size(lib_.db()));
  EXPECT_EQ(fs::path(rbverified::record_file(lib_.backups)).filename(), "rekordbox-backups-verification.pages");
  // The next batch finds those bytes, is verified, and leaves the record of its own.
  const auto second = rbbatch::run(rbbatch::kKindPlaylists, rename_plan(lib_, "Deuxième", "Set du matin"), lib_.db(),
                                   lib_.backups, lib_.options());
  EXPECT_FALSE(second.at("journal").get<std::string>().empty());
  EXPECT_EQ(lib_.cell("djmdContent", "1", "Title"), text("Deuxième"));
  EXPECT_EQ(rbverified::load(lib_.backups, identity_), rbverified::digest_pages(lib_.db(), page_size_));
}

TEST_F(VerifiedBatch, AnyChangedByteMakesTheBytesUnknown) {
  testing_support::TempDir scratch;
  const fs::path copy = scratch.path() / "master.db";
  fs::copy_file(lib_.db(), copy);
  std::optional<rbverified::PageDigests> digests;
  ASSERT_TRUE(rbverified::known_sound(lib_.backups, copy, identity_, page_size_, digests));
  const auto size = static_cast<std::int64_t>(fs::file_size(copy));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"first byte (the salt)", [](const fs::path& f) { flip_byte(f, 0); }},
      {"inside the first page", [](const fs::path& f) { flip_byte(f, 100); }},
      {"a page in the middle", [size](const fs::path& f) { flip_byte(f, size / 2); }},
      {"the last byte", [](const fs::path& f) { flip_byte(f, -1); }},
      {"one byte more", [](const fs::path& f) { std::ofstream(f, std::ios::app | std::ios::binary).put('\0'); }},
      {"the last page gone", [this, size](const fs::path& f) { fs::resize_file(f, static_cast<std::uintmax_t>(size - page_size_)); }},
  };
  for (const auto& c : cases) {
    fs::remove(copy);
    fs::copy_file(lib_.db(), copy);
    c.change(copy);
    digests.reset();
    EXPECT_FALSE(rbverified::known_sound(lib_.backups, copy, identity_, page_size_, digests)) << c.what;
  }
  // Another page size, another library: nothing is known.
  fs::remove(copy);
  fs::copy_file(lib_.db(), copy);
  EXPECT_FALSE(rbverified::known_sound(lib_.backups, copy, identity_, page_size_ * 2, digests));
  EXPECT_FALSE(rbverified::known_sound(lib_.backups, copy, {identity_.chemin, identity_.dbid + "x"}, page_size_, digests));
  EXPECT_FALSE(rbverified::known_sound(lib_.backups, copy, {identity_.chemin + "x", identity_.dbid}, page_size_, digests));
}

TEST_F(VerifiedBatch, ADamagedOrForeignRecordIsNoRecord) {
  const fs::path file = rbverified::record_file(lib_.backups);
  const std::string whole = testing_support::read_file(file);
  // A record of no standing, without its seal and its standing's 8 bytes.
  const std::string plain = rbverified::record_bytes(identity_, rbverified::digest_pages(lib_.db(), page_size_));
  const std::string digests_only = plain.substr(0, plain.size() - 32 - 8);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a digest changed", [&] { auto b = whole; b[b.size() - 40] ^= 1; return b; }()},
      {"the seal changed", [&] { auto b = whole; b.back() ^= 1; return b; }()},
      {"cut short", whole.substr(0, whole.size() - 17)},
      {"empty", ""},
      {"another library's", rbverified::record_bytes({identity_.chemin, "autre"},
                                                     rbverified::digest_pages(lib_.db(), page_size_))},
      // Another library's record of the very same length: only its bytes tell it apart.
      {"another library's, same length", rbverified::record_bytes({identity_.chemin, same_length_other(identity_.dbid)},
                                                                  rbverified::digest_pages(lib_.db(), page_size_))},
      {"another folder's, same length", rbverified::record_bytes({same_length_other(identity_.chemin), identity_.dbid},
                                                                 rbverified::digest_pages(lib_.db(), page_size_))},
      {"a page count that is not the file's", resealed_with_count(whole, -1)},
      {"one page counted more", resealed_with_count(whole, +1)},
      {"a page size 0", [&] {
         std::string b = whole.substr(0, whole.size() - 32);
         b.replace(page_size_at(b), 4, std::string(4, '\0'));
         return sealed(b);
       }()},
      {"a byte more after the standing", sealed(whole.substr(0, whole.size() - 32) + std::string(1, '\0'))},
      // Whole and sealed, but its end unreadable: version 2 with nothing after the digests,
      // a table counted that is not there, a name longer than what is left.
      {"version 2 without its standing", sealed(digests_only)},
      {"a table counted and missing", sealed(digests_only + le(0, 4) + le(1, 4))},
      {"a name past the end", sealed(digests_only + le(0, 4) + le(1, 4) + le(0xFFFFFFFF, 4) + "djmdSong")},
      {"a name one byte past the end", sealed(digests_only + le(0, 4) + le(1, 4) + le(9, 4) + "djmdSong")},
  };
  for (const auto& c : cases) {
    base::fsutil::write_atomically(file, c.bytes);
    EXPECT_FALSE(rbverified::load(lib_.backups, identity_)) << c.what;
  }
  base::fsutil::write_atomically(file, whole);
  EXPECT_TRUE(rbverified::load(lib_.backups, identity_));
}

// The record's layout after the digests, as the next start of the program reads it: the
// standing in version 2; nothing in version 1, read as a library read and no table proven;
// any other version is no record.
TEST_F(VerifiedBatch, TheRecordsStandingIsReadInEachVersion) {
  const auto digests = rbverified::digest_pages(lib_.db(), page_size_);
  const rbverified::Standing standing{true, {"djmdContent", "agentRegistry"}};
  const std::string v2 = rbverified::record_bytes(identity_, digests, standing);
  // Flags 1, two tables in name order, each with its length, then the seal.
  const std::string tail = std::string("\x01\0\0\0\x02\0\0\0\x0d\0\0\0agentRegistry\x0b\0\0\0djmdContent", 40);
  ASSERT_GT(v2.size(), tail.size() + 32);
  EXPECT_EQ(v2.substr(v2.size() - 32 - tail.size(), tail.size()), tail);
  EXPECT_EQ(v2.substr(4, 4), std::string("\x02\0\0\0", 4));

  // Version 1: the same bytes up to the digests, sealed.
  std::string v1 = v2.substr(0, v2.size() - 32 - tail.size());
  v1[4] = '\x01';
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<rbverified::Standing> expected;
  } cases[] = {
      {"version 2", v2, standing},
      {"version 2, nothing known", rbverified::record_bytes(identity_, digests), rbverified::Standing{}},
      {"version 1", sealed(v1), rbverified::Standing{true, {}}},
      {"version 3",
       [&] {
         std::string b = v2.substr(0, v2.size() - 32);
         b[4] = '\x03';
         return sealed(b);
       }(),
       std::nullopt},
      {"an unknown flag",
       [&] {
         std::string b = v2.substr(0, v2.size() - 32);
         b[b.size() - tail.size()] = '\x03';
         return sealed(b);
       }(),
       std::nullopt},
  };
  const fs::path file = rbverified::record_file(lib_.backups);
  for (const auto& c : cases) {
    base::fsutil::write_atomically(file, c.bytes);
    const auto loaded = rbverified::load_record(lib_.backups, identity_);
    ASSERT_EQ(loaded.has_value(), c.expected.has_value()) << c.what;
    if (!loaded) continue;
    EXPECT_EQ(loaded->standing, *c.expected) << c.what;
    EXPECT_EQ(loaded->pages, digests) << c.what;
  }
}

// The pages a batch must prove: those whose digests differ, numbered from 1, the pages only
// one side has, and every page of both when the page sizes differ.
TEST(VerifiedPages, DifferingPagesAreThoseNotBothSidesHaveAlike) {
  const std::array<std::uint8_t, 16> a{1}, b{2};
  const rbverified::PageDigests three{4096, 3 * 4096, {a, a, a}};
  struct Case {
    const char* what;
    rbverified::PageDigests newer;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"the same", three, {}},
      {"the first changed", {4096, 3 * 4096, {b, a, a}}, {1}},
      {"the last changed", {4096, 3 * 4096, {a, a, b}}, {3}},
      {"one page more", {4096, 4 * 4096, {a, a, a, a}}, {4}},
      {"one page less", {4096, 2 * 4096, {a, a}}, {3}},
      {"another page size", {1024, 3 * 1024, {a, a, a}}, {1, 2, 3}},
      {"another page size, longer", {1024, 4 * 1024, {a, a, a, a}}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(rbverified::differing_pages(three, c.newer), c.expected) << c.what;
}

// Each page's digest is the head of the SHA-256 of exactly its bytes, the last page as the
// end of the file cuts it, wherever the file is read side by side in parts and in chunks.
TEST(VerifiedPages, EachPageIsTheHeadOfTheSha256OfItsOwnBytes) {
  testing_support::TempDir scratch;
  const fs::path file = scratch.path() / "pages";
  struct Case {
    const char* what;
    std::size_t size;
    std::uint32_t page_size;
  } cases[] = {
      {"empty", 0, 4096},
      {"one byte", 1, 4096},
      {"one page less a byte", 4095, 4096},
      {"one page", 4096, 4096},
      {"one page and a byte", 4097, 4096},
      {"three pages", 3 * 4096, 4096},
      // A whole part reads in two chunks of 4096 pages; four parts on a machine of four
      // cores or more, and a last page of 100 bytes.
      {"pages of 256 in parts and chunks", (5 * 4096 + 7) * 256 + 100, 256},
      {"pages of 1 byte in parts", 2 * 4096 + 3, 1},
      {"a page size that does not divide a chunk", 700001, 3},
  };
  for (const auto& c : cases) {
    const std::string bytes = varied_bytes(c.size);
    testing_support::write_file(file, bytes);
    const auto digests = rbverified::digest_pages(file, c.page_size);
    EXPECT_EQ(digests.page_size, c.page_size) << c.what;
    EXPECT_EQ(digests.file_size, c.size) << c.what;
    const std::size_t count = (c.size + c.page_size - 1) / c.page_size;
    ASSERT_EQ(digests.pages.size(), count) << c.what;
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < count; ++p) {
      if (digests.pages[p] != head_of_sha256(std::string_view(bytes).substr(p * c.page_size, c.page_size))) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.what;
  }
  EXPECT_THROW(rbverified::digest_pages(file, 0), std::invalid_argument);
  EXPECT_THROW(rbverified::digest_pages(scratch.path() / "absent", 4096), std::system_error);
}

// The record's bytes as the next start of the program reads them, written here by hand:
// every number little-endian at its width, the digests in page order, the names in name
// order, the seal over all of it. A record an earlier run left is read from those bytes.
TEST_F(VerifiedBatch, TheRecordIsReadFromItsBytesAsTheyWereWritten) {
  const std::array<std::uint8_t, 16> a{0x11, 0x22}, b{0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44}, c{0x55};
  const rbverified::PageDigests far{0x01020304, 0x0102030405060708, {a, b}};
  const std::string origin = rbwrite::origin_json(identity_);
  const std::string digests = std::string(a.begin(), a.end()) + std::string(b.begin(), b.end());
  const std::string body = "TSVP" + le(2, 4) + le(origin.size(), 4) + origin + le(0x01020304, 4) +
                           le(0x0102030405060708, 8) + le(2, 8) + digests + le(1, 4) + le(2, 4) + le(13, 4) +
                           "agentRegistry" + le(11, 4) + "djmdContent";
  EXPECT_EQ(rbverified::record_bytes(identity_, far, {true, {"djmdContent", "agentRegistry"}}), sealed(body));

  // Pages of 66,048 bytes (a page size of three bytes), the last one cut short.
  const std::uint64_t size = 3 * 66048 - 5;
  const std::string three = digests + std::string(c.begin(), c.end());
  const fs::path file = rbverified::record_file(lib_.backups);
  struct Case {
    const char* what;
    std::string body;
    rbverified::Standing standing;
    std::uint64_t size = 3 * 66048 - 5;
    std::uint32_t page_size = 66048;
  } cases[] = {
      {"version 1",
       "TSVP" + le(1, 4) + le(origin.size(), 4) + origin + le(66048, 4) + le(size, 8) + le(3, 8) + three,
       {true, {}}},
      // The last page one byte long: the page count is the size in pages rounded up.
      {"a last page of one byte",
       "TSVP" + le(2, 4) + le(origin.size(), 4) + origin + le(66048, 4) + le(2 * 66048 + 1, 8) + le(3, 8) + three +
           le(1, 4) + le(0, 4),
       {true, {}},
       2 * 66048 + 1},
      {"version 2, nothing read",
       "TSVP" + le(2, 4) + le(origin.size(), 4) + origin + le(66048, 4) + le(size, 8) + le(3, 8) + three + le(0, 4) +
           le(1, 4) + le(8, 4) + "djmdSong",
       {false, {"djmdSong"}}},
      // A page size whose every byte counts, the highest one included.
      {"pages of 0x01020304 bytes",
       "TSVP" + le(2, 4) + le(origin.size(), 4) + origin + le(0x01020304, 4) + le(3 * 0x01020304 - 5, 8) + le(3, 8) +
           three + le(1, 4) + le(0, 4),
       {true, {}},
       3 * 0x01020304 - 5,
       0x01020304},
  };
  for (const auto& k : cases) {
    base::fsutil::write_atomically(file, sealed(k.body));
    const auto loaded = rbverified::load_record(lib_.backups, identity_);
    ASSERT_TRUE(loaded) << k.what;
    EXPECT_EQ(loaded->pages.pages, (std::vector<std::array<std::uint8_t, 16>>{a, b, c})) << k.what;
    EXPECT_EQ(loaded->pages.page_size, k.page_size) << k.what;
    EXPECT_EQ(loaded->pages.file_size, k.size) << k.what;
    EXPECT_EQ(loaded->standing, k.standing) << k.what;
  }
}

// Two files are the same bytes only when every byte of both is, in every part they are
// compared in (a mebibyte at a time).
TEST(VerifiedReference, TwoFilesAreTheSameBytesOnlyWhenEveryByteIs) {
  testing_support::TempDir scratch;
  const fs::path left = scratch.path() / "left", right = scratch.path() / "right";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string base = varied_bytes(2 * kMiB + 5);
  const auto changed = [&](std::size_t at) {
    std::string b = base;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* what;
    std::string a, b;
    bool same;
  } cases[] = {
      {"both empty", "", "", true},
      {"the same three bytes", "abc", "abc", true},
      {"the same, in three parts", base, base, true},
      {"the first byte", base, changed(0), false},
      {"the last byte of the first part", base, changed(kMiB - 1), false},
      {"the first byte of the second part", base, changed(kMiB), false},
      {"the last byte", base, changed(base.size() - 1), false},
      {"one byte more", base, base + "x", false},
      {"one byte less", base, base.substr(0, base.size() - 1), false},
      {"an empty one", "", "x", false},
  };
  for (const auto& c : cases) {
    testing_support::write_file(left, c.a);
    testing_support::write_file(right, c.b);
    EXPECT_EQ(rbverified::same_bytes(left, right), c.same) << c.what;
    EXPECT_EQ(rbverified::same_bytes(right, left), c.same) << c.what;
  }
  EXPECT_THROW(rbverified::same_bytes(left, scratch.path() / "absent"), std::system_error);
}

// Digests are those of the file's bytes however its reads go (in pieces, as pread may
// answer, and interrupted); a read that fails, or a file that shrinks while it is read, in
// whichever part of the file and on whichever thread, gives no digests at all.
TEST(VerifiedPages, AFileThatFailsOrShrinksWhileReadGivesNoDigests) {
  testing_support::TempDir scratch;
  const fs::path file = scratch.path() / "pages";
  // Pages of 256 bytes: five parts' worth, each read in chunks of 4096 pages, and a last page
  // of 100 bytes.
  constexpr std::uint32_t kPage = 256;
  const std::uint64_t size = (5 * 4096 + 7) * kPage + 100;
  testing_support::write_file(file, varied_bytes(size));
  const auto plain = rbverified::digest_pages(file, kPage);
  ASSERT_EQ(plain.pages.size(), 5 * 4096 + 8u);
  struct Case {
    const char* what;
    Reads reads;
    const char* failure;  // nullptr: the digests are the plain ones; else the error's kind
  } cases[] = {
      {"read in pieces of 1000 bytes", {.piece = 1000}, nullptr},
      {"every other read interrupted", {.interrupted = true}, nullptr},
      {"in pieces of 100 bytes, interrupted", {.piece = 100, .interrupted = true}, nullptr},
      {"a read failing in the first page", {.fails_at = 10}, "system"},
      {"a read failing in the last part", {.fails_at = size - 3 * kPage}, "system"},
      {"interrupted, then a read failing", {.interrupted = true, .fails_at = size / 2}, "system"},
      {"the file ending at a page's start in the last part", {.ends_at = (4 * 4096 + 5) * kPage}, "shrank"},
      {"the file ending inside a page of the second part", {.ends_at = 5000 * kPage + 17}, "shrank"},
      {"the file ending before its last page", {.ends_at = (5 * 4096 + 7) * kPage}, "shrank"},
      {"the file ending at its first byte", {.ends_at = 0}, "shrank"},
  };
  for (const auto& c : cases) {
    const FakeReads fake(c.reads);
    if (c.failure == nullptr) {
      EXPECT_EQ(rbverified::digest_pages(file, kPage), plain) << c.what;
    } else if (std::string_view(c.failure) == "system") {
      try {
        rbverified::digest_pages(file, kPage);
        ADD_FAILURE() << c.what << ": digests of a file whose read failed";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category())) << c.what;
      }
    } else {
      try {
        rbverified::digest_pages(file, kPage);
        ADD_FAILURE() << c.what << ": digests of a file that shrank";
      } catch (const std::system_error& e) {
        ADD_FAILURE() << c.what << ": " << e.what();
      } catch (const std::runtime_error&) {
      }
    }
  }
}

// Two files are the same bytes only when both read whole: one that reads short (it shrank
// since it was measured) is never taken for the other, whatever its buffer held; read in
// pieces and interrupted, the answer is that of their bytes; a failed read is an error.
TEST(VerifiedReference, AFileThatReadsShortIsNeverTheSameBytes) {
  testing_support::TempDir scratch;
  const fs::path left = scratch.path() / "left", right = scratch.path() / "right";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Zeros, so that a buffer left as it was holds the very bytes the other file has.
  const std::string zeros(2 * kMiB + 5, '\0');
  const std::string three(3, '\0');
  std::string other = zeros;
  other[kMiB + 1] = 'x';
  struct Case {
    const char* what;
    std::string a, b;
    Reads reads;
    bool same;
  } cases[] = {
      {"the first reading nothing", three, three, {.ends_at = 0, .only = left}, false},
      {"the second reading nothing", three, three, {.ends_at = 0, .only = right}, false},
      {"the first short in its second part", zeros, zeros, {.ends_at = kMiB + 3, .only = left}, false},
      {"the second short in its second part", zeros, zeros, {.ends_at = kMiB, .only = right}, false},
      {"the second short by its last byte", zeros, zeros, {.ends_at = zeros.size() - 1, .only = right}, false},
      {"both in pieces and interrupted", zeros, zeros, {.piece = 4000, .interrupted = true}, true},
      {"both in pieces, a byte apart", zeros, other, {.piece = 4000, .interrupted = true}, false},
  };
  for (const auto& c : cases) {
    testing_support::write_file(left, c.a);
    testing_support::write_file(right, c.b);
    const FakeReads fake(c.reads);
    EXPECT_EQ(rbverified::same_bytes(left, right), c.same) << c.what;
  }
  testing_support::write_file(left, zeros);
  testing_support::write_file(right, zeros);
  for (const fs::path& failing : {left, right}) {
    const FakeReads fake({.fails_at = kMiB, .only = failing});
    EXPECT_THROW(rbverified::same_bytes(left, right), std::system_error) << failing;
  }
}

TEST_F(VerifiedBatch, ADamagedPageIsRefusedWordForWordAsWithoutARecord) {
  const auto size = static_cast<std::int64_t>(fs::file_size(lib_.db()));
  for (const std::int64_t at : {static_cast<std::int64_t>(page_size_) + 200, size / 2, size - 30}) {
    const std::string sound = testing_support::read_file(lib_.db());
    flip_byte(lib_.db(), at);
    ASSERT_TRUE(rbverified::load(lib_.backups, identity_));
    const std::string with_record = refusal();
    EXPECT_FALSE(with_record.empty()) << "a damaged page at " << at << " passed";
    // The same bytes, no record: the same refusal.
    const std::string record = testing_support::read_file(rbverified::record_file(lib_.backups));
    fs::remove(rbverified::record_file(lib_.backups));
    EXPECT_EQ(refusal(), with_record) << at;
    base::fsutil::write_atomically(rbverified::record_file(lib_.backups), record);
    base::fsutil::write_atomically(lib_.db(), sound);
  }
  // Sound again, the record's bytes: the batch passes.
  EXPECT_EQ(refusal(), "");
  EXPECT_EQ(lib_.cell("djmdContent", "1", "Title"), text("Encore"));
}

}  // namespace
