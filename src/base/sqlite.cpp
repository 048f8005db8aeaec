/*
 * Wraps SQLCipher connections and prepared statements in owning objects that report SQLite
 * failures as exceptions. SQL text is prepared into a Statement, which is bound, stepped and read
 * column by column; query, scalar and run do that round in one call, while exec hands text
 * straight to SQLite. An encrypted file has to be keyed before its first read, and key and
 * key_file end with a probe read so that a wrong key shows at once. Connections are opened without
 * SQLite's own mutex, so one connection must not be used by two threads at the same time.
 */
#include "base/sqlite.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <array>
#include <sqlite3.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace base::sql {

namespace {

// The primary result code is the low byte of the extended one.
Error error_from(sqlite3* db, const std::string& context) {
  // A null handle is reported as out of memory. Otherwise code and message are those of the
  // connection's latest call, so this must run before anything else touches the connection.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(SQLITE_NOMEM);
  // For example 2067, a UNIQUE violation, gives the primary code 2067 & 0xff = 19,
  // SQLITE_CONSTRAINT.
  return Error(extended & 0xff, extended, context.empty() ? message : message + " [" + context + "]");
}

Error misuse(const std::string& message) { return Error(SQLITE_MISUSE, SQLITE_MISUSE, message); }

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadOnly:
      return SQLITE_OPEN_READONLY;
    case OpenMode::kReadWrite:
      return SQLITE_OPEN_READWRITE;
    case OpenMode::kReadWriteCreate:
      break;
  }
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

// The characters a URI may carry unescaped. Spelled out as ranges because isalnum depends on the
// locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Several C calls used here take lengths as int; a larger size is refused instead of being cut by
// the cast.
int checked_size(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw Error(SQLITE_TOOBIG, SQLITE_TOOBIG, std::string(what) + " too large");
  return static_cast<int>(n);
}

// Semicolons count as blank, so "SELECT 1;; " has nothing after its first statement. Comments do
// not, and prepare deals with them separately.
bool only_blanks(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v' && *p != ';') return false;
  }
  return true;
}

}  // namespace

// Lets the constant be used without sqlite3.h while keeping it equal to the library's code;
// check_key relies on that.
static_assert(kNotADatabase == SQLITE_NOTADB);

Error::Error(int primary, int extended, const std::string& message)
    : std::runtime_error(message), code(primary), extended_code(extended) {}

// Renders a value much like an SQL literal, so that the types stay apart: integer 3 gives 3, real
// 3 gives 3.0, text 3 gives '3' and a blob holding that character gives x'33'.
std::string describe(const Value& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  struct Visitor {
    std::string operator()(const Null&) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // Without a precision to_chars writes the shortest text that reads back as the same double.
      // Infinity and NaN contain an "n", so the check below adds no ".0" to them.
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string out(buf, ec == std::errc() ? end : buf);
      // A real that prints like an integer would read as one in a diff.
      if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
      return out;
    }
    std::string operator()(const std::string& s) const {
      std::string out = "'";
      for (char c : s) {
        out.push_back(c);
        // An inner quote is doubled as in SQL: it's becomes 'it''s'.
        if (c == '\'') out.push_back('\'');
      }
      out.push_back('\'');
      return out;
    }
    std::string operator()(const Blob& b) const {
      std::string out = "x'";
      for (std::uint8_t byte : b) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
      }
      out.push_back('\'');
      return out;
    }
  };
  return std::visit(Visitor{}, v);
}

// ---------------------------------------------------------------------------------------
// SQLCipher keys

RawKey::RawKey(const std::array<std::uint8_t, kCipherKeySize>& key, const CipherSalt& salt) : key_(key), salt_(salt) {}
// Declaring the copies and the destructor leaves the class without moves, so a "moved" key is
// really copied and each object wipes its own bytes when it dies.
RawKey::RawKey(const RawKey& other) = default;
RawKey& RawKey::operator=(const RawKey& other) = default;
// A plain memset on an object about to die may be optimized away; OPENSSL_cleanse is not. The salt
// is no secret, as it stands in clear at the start of the file.
RawKey::~RawKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Runs the passphrase through PBKDF2 with HMAC-SHA512, the work SQLCipher would otherwise do when
// it opens the file. Digest, rounds and salt must equal those the file was made with, or the
// result will not decrypt it.
RawKey derive_key(std::string_view passphrase, const CipherSalt& salt) {
  if (passphrase.empty()) throw misuse("empty encryption key");
  std::array<std::uint8_t, kCipherKeySize> key{};
  const int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), checked_size(passphrase.size(), "key"), salt.data(),
                                   static_cast<int>(salt.size()), kCipherKdfRounds, EVP_sha512(),
                                   static_cast<int>(key.size()), key.data());
  if (ok != 1) throw Error(SQLITE_ERROR, SQLITE_ERROR, "key derivation failed");
  RawKey out(key, salt);
  // The returned object has its own copy by now; this wipes the local one.
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

// Remembers derived keys for the life of the process, because the many rounds of derive_key make
// each derivation slow. Entries are found by the SHA-256 digest of the passphrase together with
// the salt, so the list does not hold the passphrase itself.
RawKey process_key(std::string_view passphrase, const CipherSalt& salt) {
  using Digest = std::array<std::uint8_t, 32>;
  struct Remembered {
    Digest passphrase;
    RawKey key;
  };
  // A batch opens several copies of one library, all with its salt: a handful of entries
  // covers every library a session meets.
  static constexpr std::size_t kRemembered = 8;
  static std::mutex mutex;
  static std::vector<Remembered> remembered;

  if (passphrase.empty()) throw misuse("empty encryption key");
  Digest digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(passphrase.data(), passphrase.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1 ||
      digest_size != digest.size()) {
    throw Error(SQLITE_ERROR, SQLITE_ERROR, "key digest failed");
  }
  // Held during the derivation as well: a second thread asking for the same key waits and then
  // finds it in the list. Threads that need other keys wait too.
  const std::lock_guard lock(mutex);
  for (const auto& entry : remembered) {
    if (entry.passphrase == digest && entry.key.salt() == salt) return entry.key;
  }
  RawKey key = derive_key(passphrase, salt);
  // Drops the entry added first, whether or not it was used lately: a ninth key pushes out the
  // first.
  if (remembered.size() == kRemembered) remembered.erase(remembered.begin());
  remembered.push_back(Remembered{digest, key});
  return key;
}

// SQLCipher keeps the salt in clear as the first bytes of the database file. A file too short to
// hold one, such as an empty new file, gives nothing, whereas one that cannot be opened or read
// throws.
std::optional<CipherSalt> read_salt(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  CipherSalt salt{};
  const std::size_t got = std::fread(salt.data(), 1, salt.size(), f);
  // Must be asked before fclose, after which the stream may not be touched. It tells a read error
  // from a file that is merely short.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  if (got != salt.size()) return std::nullopt;
  return salt;
}

// ---------------------------------------------------------------------------------------
// Database

Database Database::open(const std::string& path_or_uri, OpenMode mode) {
  sqlite3* db = nullptr;
  // With SQLITE_OPEN_URI a name that begins with "file:" is parsed as a URI, as file_uri builds
  // it; other names are taken as plain paths.
  const int flags = open_flags(mode) | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_or_uri.c_str(), &db, flags, nullptr);
  // SQLite usually hands out a connection even when opening fails. The message lives in it, so it
  // is copied before the close that has to follow.
  if (rc != SQLITE_OK) {
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error(rc & 0xff, extended, "cannot open " + path_or_uri + ": " + message);
  }
  return Database(db);
}

// Uses SQLite's allocator because open_image passes the buffer on to SQLite, which frees it with
// sqlite3_free. A request for zero bytes would return null and look like a failure, hence the
// minimum of one.
Image::Image(std::uint64_t size) : size_(size) {
  data_ = static_cast<std::uint8_t*>(sqlite3_malloc64(size == 0 ? 1 : size));
  if (data_ == nullptr) throw std::bad_alloc();
}

Image::Image(Image&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// The pointer is null after a move or once open_image has given the bytes away, and sqlite3_free
// ignores null.
Image::~Image() { sqlite3_free(data_); }

Database Database::open_image(Image image) {
  // The in-memory database only provides a connection; its "main" content is then replaced by the
  // image. If that fails, db closes the connection as the exception leaves.
  Database db = open(":memory:", OpenMode::kReadWriteCreate);
  // Passed below both as the length of the database and as that of the buffer, so there is no
  // spare room to grow into.
  const auto size = static_cast<sqlite3_int64>(image.size_);
  // SQLite takes the bytes whatever the outcome: it frees them itself when it refuses.
  const int rc = sqlite3_deserialize(db.db_, "main", std::exchange(image.data_, nullptr), size, size,
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) throw Error(rc & 0xff, sqlite3_extended_errcode(db.db_), "cannot open an image: " + error_text(rc));
  return db;
}

// Makes the path absolute and percent-encodes every byte that is neither unreserved nor a slash,
// so "?", "#" and "%" in a file name are not read as URI syntax: "/a b?.db" becomes
// "file:/a%20b%3F.db". The query is appended as it stands, so the caller must encode it.
std::string Database::file_uri(const std::filesystem::path& path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string native = std::filesystem::absolute(path).string();
  // "file://" + "//x" keeps an empty authority; "file:" + "//x" would name host "x".
  std::string out = native.starts_with("//") ? "file://" : "file:";
  for (char ch : native) {
    // Where char is signed, bytes of UTF-8 sequences are negative and would give a bad index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Closes the connection held so far before taking over the other; close_v2 accepts null, which
    // is what a moved-from object holds.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 rather than close: a statement still alive somewhere keeps the connection
// as a zombie instead of leaking it.
Database::~Database() { sqlite3_close_v2(db_); }

// Only hands the passphrase over. A wrong one goes unnoticed until the first page is read, which
// is why key adds check_key.
void Database::key_unchecked(std::string_view passphrase) {
  // SQLCipher takes an empty key as "no encryption": refuse it rather than silently
  // reading or creating a plain file.
  if (passphrase.empty()) throw misuse("empty encryption key");
  if (sqlite3_key(db_, passphrase.data(), checked_size(passphrase.size(), "key")) != SQLITE_OK) {
    throw error_from(db_, "sqlite3_key");
  }
}

void Database::key(std::string_view passphrase) {
  key_unchecked(passphrase);
  check_key();
}

// Gives SQLCipher the finished key, which spares it the derivation from a passphrase.
void Database::key(const RawKey& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // "x'" + hex key + hex salt + "'": the form SQLCipher takes as a derived key with its
  // salt. The text is a copy of the secret, wiped as soon as SQLCipher has taken it.
  std::array<char, 2 * (kCipherKeySize + kCipherSaltSize) + 3> spec{};
  std::size_t at = 0;
  spec[at++] = 'x';
  spec[at++] = '\'';
  for (const std::uint8_t byte : raw.key_) {
    spec[at++] = kHex[byte >> 4];
    spec[at++] = kHex[byte & 0x0f];
  }
  for (const std::uint8_t byte : raw.salt_) {
    spec[at++] = kHex[byte >> 4];
    spec[at++] = kHex[byte & 0x0f];
  }
  spec[at++] = '\'';
  const int rc = sqlite3_key(db_, spec.data(), static_cast<int>(spec.size()));
  // Comes before the check of rc so that the text is wiped on failure too.
  OPENSSL_cleanse(spec.data(), spec.size());
  if (rc != SQLITE_OK) throw error_from(db_, "sqlite3_key");
  check_key();
}

// Prefers the remembered key for the file's salt. Without a salt, as for a file still to be
// created, the passphrase goes to SQLCipher, which then picks the salt and derives the key itself.
void Database::key_file(std::string_view passphrase, const std::filesystem::path& file) {
  std::optional<CipherSalt> salt;
  try {
    salt = read_salt(file);
  } catch (const std::system_error&) {
    salt.reset();  // the opening then fails or succeeds as it would with the passphrase
  }
  if (salt) {
    key(process_key(passphrase, *salt));
  } else {
    key(passphrase);
  }
}

void Database::check_key() {
  // SQLCipher only derives and checks the key on the first page read.
  try {
    scalar("SELECT count(*) FROM sqlite_master");
  } catch (const Error& e) {
    // Other failures, such as a locked file, say nothing about the key and pass through unchanged.
    if (e.code != kNotADatabase) throw;
    // Null or empty for a database without a file, which the message shows as "(memory)".
    const char* file = sqlite3_db_filename(db_, "main");
    throw Error(e.code, e.extended_code,
                std::string("wrong encryption key, or not a SQLCipher database: ") +
                    (file != nullptr && *file != '\0' ? file : "(memory)"));
  }
}

// Runs all statements in the text and drops any rows. It stops at the first failure; what earlier
// statements did stays, unless a surrounding transaction is rolled back.
void Database::exec(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const int extended = sqlite3_extended_errcode(db_);
    // Copied before sqlite3_free releases SQLite's message, which is ours to free.
    std::string what = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error(extended & 0xff, extended, what + " [" + text + "]");
  }
}

// Compiles exactly one statement. Blanks, semicolons and comments may follow it: "SELECT 1; --
// done" is accepted and "SELECT 1; SELECT 2" is refused.
Statement Database::prepare(std::string_view sql) {
  const int size = checked_size(sql.size(), "SQL text");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), size, &stmt, &tail) != SQLITE_OK) {
    throw error_from(db_, std::string(sql));
  }
  // SQLite reports success but gives no statement for text that is empty or only comments.
  if (stmt == nullptr) throw misuse("no SQL statement in [" + std::string(sql) + "]");
  // Takes ownership before the rest of the text is examined, so the throw below still finalizes
  // the statement.
  Statement out(db_, stmt);
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && !only_blanks(tail, end)) {
    // Whatever follows would be silently ignored: refuse it unless it is only comments.
    sqlite3_stmt* next = nullptr;
    // Compiling the rest tells comments from SQL: comments alone give SQLITE_OK and a null
    // statement. Text that does not compile is refused as well.
    const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) {
      throw misuse("more than one SQL statement in [" + std::string(sql) + "]");
    }
  }
  return out;
}

std::vector<std::vector<Value>> Database::query(std::string_view sql, const std::vector<Value>& params) {
  Statement stmt = prepare(sql);
  stmt.bind_all(params);
  std::vector<std::vector<Value>> rows;
  while (stmt.step()) rows.push_back(stmt.row());
  return rows;
}

// Gives the first column of the first row and leaves further rows unread. No row gives an empty
// optional, while an SQL NULL gives an optional that holds Null.
std::optional<Value> Database::scalar(std::string_view sql, const std::vector<Value>& params) {
  Statement stmt = prepare(sql);
  stmt.bind_all(params);
  if (!stmt.step() || stmt.column_count() == 0) return std::nullopt;
  return stmt.column(0);
}

// Steps to the end so that a statement that returns rows, such as INSERT ... RETURNING, is carried
// out completely; the rows are dropped.
std::int64_t Database::run(std::string_view sql, const std::vector<Value>& params) {
  Statement stmt = prepare(sql);
  stmt.bind_all(params);
  while (stmt.step()) {
  }
  return changes();
}

// Counts the rows of the latest INSERT, UPDATE or DELETE that finished. Other statements leave the
// number alone, so after CREATE TABLE it is still the earlier one.
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// SQLite leaves autocommit mode at BEGIN and returns to it when the transaction ends, also when it
// rolls back on its own.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Rounds down to whole kibibytes but asks for at least one: 1 MiB gives -1024 and 100 bytes give
// -1.
void Database::set_cache_bytes(std::uint64_t bytes) {
  // A negative cache_size counts kibibytes rather than pages.
  exec("PRAGMA cache_size = -" + std::to_string(std::max<std::uint64_t>(bytes / 1024, 1)));
}

// Sizes the page cache to the file plus 4 MiB, at most `limit`: a 10 MiB file gets 14 MiB if the
// limit allows it. When the size cannot be read the cache keeps its setting, since this only
// affects speed.
void Database::cache_whole_file(const std::filesystem::path& file, std::uint64_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return;
  set_cache_bytes(std::min<std::uint64_t>(size + (std::uint64_t{4} << 20), limit));
}

void Database::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) throw error_from(db_, "busy_timeout");
}

namespace {

// Copies an SQL argument into a Value, because SQLite's pointers do not outlive the function call.
Value value_of(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return sqlite3_value_double(v);
    case SQLITE_TEXT: {
      // The text is fetched before its size, since fetching may convert the encoding and so change
      // the byte count. Using the size keeps embedded NULs.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
      const int size = sqlite3_value_bytes(v);
      return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      const int size = sqlite3_value_bytes(v);
      // SQLite returns a null pointer for a blob of length zero, which stays an empty Blob and
      // does not turn into Null.
      return data != nullptr ? Blob(data, data + size) : Blob{};
    }
    default:
      return Null{};
  }
}

// SQLITE_TRANSIENT makes SQLite copy text and blobs at once; the Value they come from is a
// temporary in call_function.
void give_result(sqlite3_context* context, const Value& result) {
  if (const auto* i = std::get_if<std::int64_t>(&result)) {
    sqlite3_result_int64(context, *i);
  } else if (const auto* d = std::get_if<double>(&result)) {
    sqlite3_result_double(context, *d);
  } else if (const auto* s = std::get_if<std::string>(&result)) {
    sqlite3_result_text64(context, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<Blob>(&result)) {
    sqlite3_result_blob64(context, b->data(), b->size(), SQLITE_TRANSIENT);
  } else {
    sqlite3_result_null(context);
  }
}

// The C entry point behind each function from define_function. Its user data is the callable to
// run, and exceptions are turned into SQL errors here because they must not unwind through
// SQLite's C frames.
void call_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const auto* fn = static_cast<const Database::ScalarFunction*>(sqlite3_user_data(context));
  try {
    give_result(context, (*fn)(argc > 0 ? value_of(argv[0]) : Value(Null{})));
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "function failed", -1);
  }
}

// Called by SQLite when the function is replaced or its connection closes, which ends the life of
// the callable allocated in define_function.
void drop_function(void* fn) { delete static_cast<Database::ScalarFunction*>(fn); }

}  // namespace

// Registers a function of one argument. It is declared deterministic, so `fn` must give the same
// result for the same argument: SQLite may reuse a result or use the function in an index.
void Database::define_function(const std::string& name, ScalarFunction fn) {
  // SQLite owns this pointer once the call below is made, so it must not be deleted here, even on
  // failure.
  auto* held = new ScalarFunction(std::move(fn));
  // On failure SQLite calls the destructor itself.
  const int rc = sqlite3_create_function_v2(db_, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, held,
                                            call_function, nullptr, nullptr, drop_function);
  if (rc != SQLITE_OK) throw error_from(db_, "create_function");
}

// ---------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Indexes start at 1. Text and blobs are copied by SQLite (SQLITE_TRANSIENT), so `v` need not
// outlive the call. A statement that has been stepped must be reset before it is bound again.
Statement& Statement::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<Null>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    const auto& b = std::get<Blob>(v);
    // A zero-length blob bound as bytes would arrive as NULL; zeroblob keeps it a blob.
    rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                   : sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throw error_from(db_, "bind parameter " + std::to_string(index));
  return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& params) {
  // A missing parameter would silently be NULL.
  const int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite's count is the highest parameter index, so a statement whose only parameter is ?3 takes
  // three values.
  if (params.size() != static_cast<std::size_t>(expected)) {
    throw Error(SQLITE_RANGE, SQLITE_RANGE,
                "statement takes " + std::to_string(expected) + " parameters, " +
                    std::to_string(params.size()) + " given [" + sqlite3_sql(stmt_) + "]");
  }
  for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
  return *this;
}

// The name includes its prefix character, as in ":id"; without it SQLite finds nothing and returns
// index 0.
Statement& Statement::bind(std::string_view name, const Value& v) {
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) {
    throw Error(SQLITE_RANGE, SQLITE_RANGE, "unknown parameter " + key + " [" + sqlite3_sql(stmt_) + "]");
  }
  return bind(index, v);
}

// True means that a row is ready to be read, false that the statement has finished. Views from
// column_view and column_bytes end with the next step.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw error_from(db_, sqlite3_sql(stmt_));
}

void Statement::reset(bool clear_bindings) {
  // reset repeats the last step's error, which step already threw.
  sqlite3_reset(stmt_);
  // Bindings survive a reset, so unless they are cleared the next run uses the old values for
  // whatever is not bound anew.
  if (clear_bindings) sqlite3_clear_bindings(stmt_);
}

// Gives the text without copying it. The view points into SQLite's memory and ends with the next
// step, a reset, the end of the statement or a type conversion of the same column. NULL and empty
// text both give an empty view; is_null tells them apart.
std::string_view Statement::column_view(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!text) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

// Ask before reading the column as another type: a conversion can change the stored value, and its
// type is undefined afterwards.
Statement::Kind Statement::column_kind(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Kind::kInteger;
    case SQLITE_FLOAT: return Kind::kReal;
    case SQLITE_TEXT: return Kind::kText;
    case SQLITE_BLOB: return Kind::kBlob;
    default: return Kind::kNull;
  }
}

// Like column_view, with the same lifetime, but takes the bytes as a blob, so SQLite adds no
// terminator and converts no encoding. NULL and a blob of length zero both give an empty view.
std::string_view Statement::column_bytes(int i) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  if (!data) return {};
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

bool Statement::is_text(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_TEXT; }

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  // Null when the index is out of range or memory runs out, and a std::string must not be built
  // from null.
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? name : "";
}

// Copies the column in its own storage type, so no conversion takes place and the result outlives
// the statement.
Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT:
      return column_text(i);
    case SQLITE_BLOB: {
      // Pointer first, then size: the order SQLite documents as safe.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      const int size = sqlite3_column_bytes(stmt_, i);
      return data != nullptr ? Blob(data, data + size) : Blob{};
    }
    default:
      return Null{};
  }
}

bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked after the text, because the conversion to text decides the byte count.
  const int size = sqlite3_column_bytes(stmt_, i);
  return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

// Needs a current row, that is, a step that has just returned true.
std::vector<Value> Statement::row() const {
  const int n = column_count();
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(column(i));
  return out;
}

// ---------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Database& db, Kind kind) : db_(db) {
  // A plain BEGIN takes no lock until the first access, while the other two take the write lock
  // here and so fail here when the database is busy. If exec throws, the object never exists and
  // its destructor does not run.
  switch (kind) {
    case Kind::kDeferred:
      db_.exec("BEGIN");
      break;
    case Kind::kImmediate:
      db_.exec("BEGIN IMMEDIATE");
      break;
    case Kind::kExclusive:
      db_.exec("BEGIN EXCLUSIVE");
      break;
  }
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself (SQLITE_FULL, SQLITE_IOERR...).
  if (open_ && db_.in_transaction()) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  if (!open_) throw misuse("transaction already finished");
  // A COMMIT refused with SQLITE_BUSY leaves the transaction open: the destructor ends it.
  db_.exec("COMMIT");
  // Cleared only after COMMIT has succeeded, so a refused commit may be tried again on the same
  // object.
  open_ = false;
}

void Transaction::rollback() {
  if (!open_) throw misuse("transaction already finished");
  // Cleared first, so the destructor does not repeat a ROLLBACK that throws. When SQLite has
  // already rolled back there is nothing left to do, and that is no error.
  open_ = false;
  if (db_.in_transaction()) db_.exec("ROLLBACK");
}

// Overwrites the whole of the target's main database with the source's. SQLite records errors of
// the copy in the target connection, so messages are taken from there.
void backup(Database& source, Database& target) {
  sqlite3_backup* copy = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (copy == nullptr) throw error_from(target.handle(), "backup");
  // -1 copies all pages in a single step, so anything but SQLITE_DONE means that the copy is
  // incomplete.
  const int step = sqlite3_backup_step(copy, -1);
  // finish reports the step's failure too; its code is the one that counts.
  const int finished = sqlite3_backup_finish(copy);
  if (step != SQLITE_DONE || finished != SQLITE_OK) {
    // After a step that was merely busy or locked, finish returns SQLITE_OK, and the step's own
    // code is reported.
    const int rc = finished != SQLITE_OK ? finished : step;
    throw Error(rc & 0xff, rc, std::string("backup failed: ") + sqlite3_errstr(rc) + " (" +
                                   sqlite3_errmsg(target.handle()) + ")");
  }
}

std::string error_text(int code) { return sqlite3_errstr(code); }

// Scans a write-ahead log for a frame that ends a transaction. It gives false for a log with no
// full header, an unknown magic number or an impossible page size, and throws only when the file
// cannot be opened.
bool wal_has_commit(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + wal.string());
  // Numbers in the log's headers are big-endian on every machine: the bytes 00 00 10 00 read as
  // 4096.
  const auto be32 = [](const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
  };
  std::array<unsigned char, kWalHeaderSize> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
  // The lowest bit of the magic number only tells the byte order of the checksums, so both
  // variants are accepted.
  if ((be32(header.data()) & ~1u) != kWalMagic) return false;
  std::uint32_t page_size = be32(header.data() + kWalOffPageSize);
  if (page_size == 1) page_size = 65536;  // how the log writes the largest page size
  // A power of two has a single bit set, so 4096 & 4095 is 0 while 5000 & 4999 is not. The range
  // check also bounds the buffer allocated next.
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return false;
  std::vector<unsigned char> frame(kWalFrameHeaderSize + page_size);
  // Each frame is a header followed by one page. An incomplete frame at the end fails the read and
  // ends the loop.
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    // A restarted log is overwritten from its beginning under new salts, so frames of the earlier
    // run may still follow. Only frames with the header's salts belong to the current one.
    const bool this_generation =
        std::equal(frame.begin() + kWalFrameOffSalts, frame.begin() + kWalFrameOffSalts + 8, header.begin() + kWalOffSalts);
    // This field holds the database size in pages on the last frame of a transaction and zero on
    // the others.
    if (this_generation && be32(frame.data() + kWalFrameOffCommit) != 0) return true;
  }
  return false;
}

// Asks a scratch in-memory database once and keeps the answer; initialization of the static is
// thread-safe. If it throws, nothing is kept and the next call tries again.
std::string cipher_version() {
  static const std::string version = [] {
    Database db = Database::open(":memory:");
    const auto v = db.scalar("PRAGMA cipher_version");
    const auto* text = v ? std::get_if<std::string>(&*v) : nullptr;
    if (text == nullptr) throw misuse("SQLCipher is not compiled in");
    return *text;
  }();
  return version;
}

}  // namespace base::sql
