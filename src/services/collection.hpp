// The collection the whole application shares: the rekordbox library in use, read into
// a snapshot and cached until the database's change signature moves, its prepared form
// for metadata suggestions, and its sound index. Nearly every route group and the desktop
// shell read the collection through current_library.
// Thread-safety: current_library serialises its reads with one lock (callers arriving
// during a read wait for it), and current_library_if_read never waits for one; a Library
// is immutable and shared without copying. The sound index has a lock of its own, always
// taken before the collection's.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform_words.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace services {

using tessera::rekordbox::Library;

inline constexpr std::string_view kRekordboxMissing = "Rekordbox est introuvable sur " TESSERA_THIS_COMPUTER " (base master.db absente).";

// APP_SUPPORT_DIR / "empreintes-sonores.npz": the sound index's disk cache.
std::filesystem::path SOUND_CACHE();

// The process's work folder for library snapshots: a fresh "tessera_rekordbox_…" folder
// in the system's temporary folder, made at the first call and removed with its content
// when the process exits.
const std::filesystem::path& WORKDIR();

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

// The collection of REKORDBOX_DB, snapshot into WORKDIR / "snapshot".
std::shared_ptr<const Library> current_library();
// LibraryCache::if_read of the same cache: the collection when it is read and current,
// else nothing, without waiting.
std::shared_ptr<const Library> current_library_if_read();
// LibraryCache::note_own_write and own_writes of the same cache.
void note_own_write();
std::uint64_t own_writes();

// The prepared form of `library` for metadata suggestions, built once per collection
// snapshot: the last one built is kept with its snapshot (compared by identity) and given
// again while the same snapshot is asked for. Any thread; the build runs under a lock.
std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared_library(std::shared_ptr<const Library> library);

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

// The sound index of the current collection, built again only when the database's change
// signature (as text, "null" when absent) differs from the one it was built under. The
// sound lock is held across the build and, without a given library, across the call of
// current_library: the sound lock always comes before the collection's. A failed build
// leaves the record as it was; failures pass.
std::shared_ptr<const tessera::anlz::SoundIndex> sound_index(const Library* library = nullptr);

}  // namespace services
