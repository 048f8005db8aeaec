// The collection the whole application shares: the rekordbox library in use, read into
// a snapshot and cached until the database's change signature moves, its prepared form
// for metadata suggestions, its sound index and its filing playlists. The application
// makes one Collection (in its AppState) and hands it to the route groups, the services
// and the desktop shell; a test makes its own, over its own library.
// Thread-safety: Collection::library serialises its reads with one lock (callers arriving
// during a read wait for it), and library_if_read never waits for one; a Library is
// immutable and shared without copying. The sound index has a lock of its own, always
// taken before the collection's; the prepared form and the filing playlists have one each.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsutil.hpp"
#include "base/platform_words.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace services {

using tessera::rekordbox::Library;

inline constexpr std::string_view kRekordboxMissing = "Rekordbox est introuvable sur " TESSERA_THIS_COMPUTER " (base master.db absente).";

// APP_SUPPORT_DIR / "empreintes-sonores.npz": the sound index's disk cache.
std::filesystem::path SOUND_CACHE();

// The collection of one database, read again only when its change signature differs from
// the one it was read under. A failed read leaves the record as it was.
class LibraryCache {
 public:
  using Reader = std::function<Library(const std::filesystem::path& db, const std::filesystem::path& workdir)>;
  LibraryCache(std::filesystem::path db, std::filesystem::path workdir, Reader reader = tessera::rekordbox::read_library);

  // The collection; throws RekordboxUnavailable(rekordbox::missing_library_text(db)) when
  // neither master.db nor its -wal file can be examined (kRekordboxMissing for a library
  // other than the one in use), and whatever the read throws.
  std::shared_ptr<const Library> get();
  // The collection when the one read last is that of the database's change signature now;
  // nothing when it must be read again (or is being read). Never waits for a read. Throws
  // RekordboxUnavailable as get does.
  std::shared_ptr<const Library> if_read();

  // Notes that this process has just changed the database itself (a batch or a restore of
  // its own left it): the answers kept per collection must then show that change to the
  // next request rather than the one from before. Any thread; never waits.
  void note_own_write();
  // How many notes were taken so far: a count that only grows.
  std::uint64_t own_writes() const;

 private:
  const std::filesystem::path db_;
  const std::filesystem::path workdir_;
  const Reader reader_;
  std::mutex reading_;  // held through a read: one read at a time
  std::mutex kept_;     // guards the two below, never held through a read
  std::optional<tessera::rekordbox::Signature> signature_;
  std::shared_ptr<const Library> library_;
  std::atomic<std::uint64_t> own_writes_{0};
};

// The cache of the sound index of one database's collections.
class SoundCache {
 public:
  using Builder = std::function<tessera::anlz::SoundIndex(const Library&)>;
  using LibrarySource = std::function<std::shared_ptr<const Library>()>;
  SoundCache(std::filesystem::path db, Builder builder, LibrarySource library);

  // The index for the signature now; built from `library`, or from the library source
  // when none is given.
  std::shared_ptr<const tessera::anlz::SoundIndex> get(const Library* library = nullptr);

 private:
  const std::filesystem::path db_;
  const Builder builder_;
  const LibrarySource library_;
  std::mutex mutex_;
  std::optional<std::string> signature_;
  std::shared_ptr<const tessera::anlz::SoundIndex> index_;
};

// The collection in use: one database's library cache, its sound index, the prepared form
// and the filing playlists of its latest snapshot, and its own work folder for snapshots
// (a fresh "tessera_rekordbox_…" folder of the system's temporary folder, made at its first
// use and removed with its content when the collection goes).
class Collection {
 public:
  // The collection of `db`; empty: REKORDBOX_DB as it is now.
  explicit Collection(std::filesystem::path db = {}, LibraryCache::Reader reader = tessera::rekordbox::read_library);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::filesystem::path& database() const { return db_; }
  // The work folder of this collection's snapshots (the library's, the catalogue's), made at
  // the first call; throws when it cannot be made (the next call tries again).
  const std::filesystem::path& workdir() const;

  // LibraryCache::get, if_read, note_own_write and own_writes of the collection's cache,
  // snapshot into workdir() / "snapshot".
  std::shared_ptr<const Library> library() { return cache_.get(); }
  std::shared_ptr<const Library> library_if_read() { return cache_.if_read(); }
  void note_own_write() { cache_.note_own_write(); }
  std::uint64_t own_writes() const { return cache_.own_writes(); }

  // The prepared form of `library` for metadata suggestions, built once per collection
  // snapshot: the last one built is kept with its snapshot (compared by identity) and given
  // again while the same snapshot is asked for. The build runs under the form's lock.
  std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared(std::shared_ptr<const Library> library);

  // The sound index of the collection, built again only when the database's change
  // signature (as text, "null" when absent) differs from the one it was built under. The
  // sound lock is held across the build and, without a given library, across the call of
  // library(): the sound lock always comes before the collection's. A failed build leaves
  // the record as it was; failures pass.
  std::shared_ptr<const tessera::anlz::SoundIndex> sound_index(const Library* library = nullptr);

  // filing_playlists of `library` for `excluded`, shared with the previous call when
  // neither the snapshot (by identity), nor `excluded`, nor the bytes of SETTINGS_FILE (the
  // playlist choice) changed since: the set is a function of these three. The set is
  // computed without a lock, and the last one computed is kept. The health checkup counts
  // the tracks in none of these playlists.
  std::shared_ptr<const std::set<std::string>> filing_playlists(const std::shared_ptr<const Library>& library,
                                                                std::vector<std::string> excluded);

 private:
  struct SharedFiling;
  const std::filesystem::path db_;
  mutable std::once_flag workdir_made_;
  mutable std::optional<base::fsutil::ScratchDir> workdir_;
  LibraryCache cache_;
  SoundCache sound_;
  std::mutex prepared_lock_;
  // Holding the snapshot keeps its address from being reused by another one.
  std::shared_ptr<const Library> prepared_for_;
  std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared_;
  std::mutex filing_lock_;
  std::shared_ptr<const SharedFiling> filing_;
};

}  // namespace services
