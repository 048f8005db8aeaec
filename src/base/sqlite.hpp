// The one thin layer over SQLCipher 4 through which every SQLite file of the system is
// opened: rekordbox's encrypted master.db, device databases, and the system's own stores.
// Values keep SQLite's dynamic types (integer, real, text, blob, null); statements bind
// their parameters, never splice them into SQL text.
// Thread-safety: a Database and its statements belong to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace base::sql {

// A failure reported by SQLite: its result code (primary and extended) and message.
struct Error : std::runtime_error {
  Error(int code, int extended_code, const std::string& message);
  int code;
  int extended_code;
};
// The primary result code SQLite gives for a file that is no database, which is also what a
// wrong SQLCipher key gives (SQLITE_NOTADB).
inline constexpr int kNotADatabase = 26;
// The primary result code of a write to a database the process may only read: the file's
// or its folder's permissions, or a disk mounted read-only (SQLITE_READONLY).
inline constexpr int kReadOnlyDatabase = 8;
// SQLite's own English description of a result code ("database or disk is full").
std::string error_text(int code);

// The write-ahead log's layout (big-endian), as far as wal_has_commit reads it: a header
// holding the page size and the salts of the log's current generation, then frames of a
// header and one page. A frame whose commit size is not 0 ends a committed transaction.
inline constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit names the checksum order
inline constexpr std::size_t kWalHeaderSize = 32;
inline constexpr std::size_t kWalOffPageSize = 8;
inline constexpr std::size_t kWalOffSalts = 16;  // two 32-bit salts
inline constexpr std::size_t kWalFrameHeaderSize = 24;
inline constexpr std::size_t kWalFrameOffCommit = 4;
inline constexpr std::size_t kWalFrameOffSalts = 8;

// Whether the log at `wal` may hold a committed transaction that its database lacks: a
// frame of the log's generation (its salts) marked as a commit. Checksums are not judged,
// so a torn commit counts as one: only a log that holds no such frame, or whose header is
// not a log's, is known to hold nothing of the database. Throws std::system_error when the
// file cannot be read.
bool wal_has_commit(const std::filesystem::path& wal);

using Blob = std::vector<std::uint8_t>;
struct Null {
  bool operator==(const Null&) const = default;
};
// One SQLite value with its storage class.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Readable form for logs and diffs ("NULL", 12, 1.5, 'text', x'00ff'); a real always shows
// as one ("2.0", not "2").
std::string describe(const Value& v);

enum class OpenMode {
  kReadOnly,         // SQLITE_OPEN_READONLY
  kReadWrite,        // SQLITE_OPEN_READWRITE, the file must exist
  kReadWriteCreate,  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
};

// ---------------------------------------------------------------------------------------
// SQLCipher keys

// The salt SQLCipher keeps in clear at the head of an encrypted file (its first 16 bytes).
inline constexpr std::size_t kCipherSaltSize = 16;
// The key a passphrase derives: SQLCipher 4's defaults, PBKDF2-HMAC-SHA512 over 256,000
// rounds giving 32 bytes.
inline constexpr std::size_t kCipherKeySize = 32;
inline constexpr int kCipherKdfRounds = 256000;
using CipherSalt = std::array<std::uint8_t, kCipherSaltSize>;

// A file's derived key and the salt it was derived with. Opening with it skips the costly
// derivation a passphrase needs at every opening. A secret: it has no readable form, and
// its bytes are wiped when it goes.
class RawKey {
 public:
  RawKey(const std::array<std::uint8_t, kCipherKeySize>& key, const CipherSalt& salt);
  RawKey(const RawKey& other);
  RawKey& operator=(const RawKey& other);
  ~RawKey();
  const CipherSalt& salt() const { return salt_; }

 private:
  friend class Database;
  std::array<std::uint8_t, kCipherKeySize> key_{};
  CipherSalt salt_{};
};

// The key SQLCipher derives from `passphrase` for a file whose salt is `salt`. Throws
// Error (SQLITE_MISUSE) for an empty passphrase, Error (SQLITE_ERROR) when the crypto
// library fails.
RawKey derive_key(std::string_view passphrase, const CipherSalt& salt);
// derive_key remembered for the life of the process: one derivation per passphrase and
// salt. The passphrase is remembered only by its SHA-256 digest; the last few salts are
// kept. Thread-safe. Throws what derive_key throws.
RawKey process_key(std::string_view passphrase, const CipherSalt& salt);
// The salt at the head of `file`; nothing when the file is shorter than a salt. Throws
// std::system_error when it cannot be opened or read.
std::optional<CipherSalt> read_salt(const std::filesystem::path& file);

class Statement;

// The bytes of a whole database file, unencrypted, in memory that SQLite owns: filled by
// its maker, then handed to Database::open_image, which frees them with its connection.
class Image {
 public:
  // Throws std::bad_alloc when `size` bytes cannot be had.
  explicit Image(std::uint64_t size);
  Image(Image&& other) noexcept;
  Image& operator=(Image&&) = delete;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();
  std::uint8_t* data() { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  friend class Database;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

class Database {
 public:
  // Opens `path` (a file path, or a "file:" URI such as "file:/x/master.db?mode=ro&immutable=1",
  // always accepted as URI). Throws Error when SQLite refuses.
  static Database open(const std::string& path_or_uri, OpenMode mode = OpenMode::kReadWriteCreate);
  // A read-only connection to the database whose file's bytes are `image`, held in memory
  // and never written to a disk. Throws Error when SQLite refuses them.
  static Database open_image(Image image);
  // The absolute "file:" URI of a path, with the characters that URIs reserve escaped,
  // followed by `query` ("mode=ro&immutable=1") when given.
  static std::string file_uri(const std::filesystem::path& path, std::string_view query = {});

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Sets the encryption key through sqlite3_key (never a PRAGMA text). The key is
  // checked by reading the schema: a wrong key throws Error (SQLITE_NOTADB). An empty
  // passphrase throws Error (SQLITE_MISUSE): SQLCipher would read it as "no encryption".
  void key(std::string_view passphrase);
  // Same, without the check (for a database that does not exist yet).
  void key_unchecked(std::string_view passphrase);
  // Sets a derived key and its salt (SQLCipher's raw "x'<key><salt>'" form, never through
  // SQL text), checked as key(passphrase) checks it: a wrong key, or a salt other than
  // the file's, throws Error (SQLITE_NOTADB) with the same message as a wrong passphrase.
  void key(const RawKey& raw);
  // key(passphrase) for the connection to `file` (the file it opened), through the derived
  // key of the file's salt (process_key): the passphrase is derived once per salt and
  // process instead of at every opening. A file too short for a salt, or unreadable here,
  // is keyed with the passphrase itself. Throws as key(passphrase).
  void key_file(std::string_view passphrase, const std::filesystem::path& file);

  // Runs one or more statements without parameters or results.
  void exec(std::string_view sql);
  // Prepares one statement. Throws Error for invalid SQL, and for a second statement after
  // the first (it would be silently ignored); trailing blanks and comments are accepted.
  Statement prepare(std::string_view sql);
  // Runs a statement with bound parameters and returns every row.
  std::vector<std::vector<Value>> query(std::string_view sql, const std::vector<Value>& params = {});
  // Runs a statement with bound parameters and gives the first column of the first row.
  std::optional<Value> scalar(std::string_view sql, const std::vector<Value>& params = {});
  // Runs a statement with bound parameters; returns the rows changed.
  std::int64_t run(std::string_view sql, const std::vector<Value>& params = {});

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  void busy_timeout(int milliseconds);
  // A function of one argument that SQL on this connection may call by `name`, flagged
  // deterministic (so that an index may be built on it) and limited to UTF-8 text. `fn`
  // receives the argument as SQLite holds it and returns the result; an exception it
  // throws becomes the statement's error. The function lives as long as the connection.
  using ScalarFunction = std::function<Value(const Value& argument)>;
  void define_function(const std::string& name, ScalarFunction fn);
  // Lets the page cache grow to `bytes` (taken only as pages are read). A pass that reads
  // a whole database, and checks that look pages up again and again, then decrypt each
  // page once instead of at every visit.
  void set_cache_bytes(std::uint64_t bytes);
  // set_cache_bytes with the size of `file` (plus a margin), at most `limit` bytes; an
  // unreadable size leaves the cache as it is.
  void cache_whole_file(const std::filesystem::path& file, std::uint64_t limit = std::uint64_t{1} << 30);
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  // Reads the schema, so that SQLCipher derives and checks the key set.
  void check_key();
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int index, const Value& v);
  // Throws Error (SQLITE_RANGE) unless `params` covers every parameter of the statement.
  Statement& bind_all(const std::vector<Value>& params);
  // Named parameter (":name", "@name", "$name").
  Statement& bind(std::string_view name, const Value& v);
  // Steps once: true when a row is ready, false when done. Throws Error on failure.
  bool step();
  // Resets to run again; bindings are kept unless `clear_bindings`.
  void reset(bool clear_bindings = false);

  // True when the statement cannot change the database (a SELECT, a read-only PRAGMA).
  bool readonly() const;

  int column_count() const;
  std::string column_name(int i) const;
  Value column(int i) const;
  bool is_null(int i) const;
  bool is_text(int i) const;
  // The storage class of a column of the current row, without reading its value.
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };
  Kind column_kind(int i) const;
  // A blob column's bytes without a copy; valid as column_view.
  std::string_view column_bytes(int i) const;
  std::int64_t column_int(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;
  // The column as text without a copy (as column_text converts it); valid until the next
  // step, reset or conversion of this column.
  std::string_view column_view(int i) const;
  std::vector<Value> row() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Kind { kDeferred, kImmediate, kExclusive };
  explicit Transaction(Database& db, Kind kind = Kind::kDeferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();

 private:
  Database& db_;
  bool open_ = true;
};

// Copies the whole of `source`'s main database into `target`'s with SQLite's online backup,
// all pages in one step: the copy holds what `source` sees committed (a WAL file's frames
// included), and `target`'s earlier content is replaced. Both must be plain (unkeyed)
// databases of one page size where `target` is in WAL mode. Throws Error when SQLite
// refuses (busy, a read-only or locked target, a source that is no database); `target`
// is then left as it was.
void backup(Database& source, Database& target);

// The SQLCipher version compiled in ("4.5.5 community").
std::string cipher_version();

}  // namespace base::sql
