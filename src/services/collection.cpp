/*
 * Keeps the library, its sound index and its prepared form in memory. The first two are renewed
 * when the database's change signature moves, the third when it is handed another library object.
 * Collection wires them together: the sound cache asks it for the library when a caller brings
 * none, and the library's reader gets its snapshot folder only when a read happens.
 */
#include "services/collection.hpp"

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/playlists.hpp"

namespace services {
namespace fs = std::filesystem;
using tessera::rekordbox::RekordboxUnavailable;

fs::path SOUND_CACHE() { return base::paths::app_support_dir() / "empreintes-sonores.npz"; }

LibraryCache::LibraryCache(fs::path db, fs::path workdir, Reader reader)
    : db_(std::move(db)), workdir_(std::move(workdir)), reader_(std::move(reader)) {}

std::shared_ptr<const Library> LibraryCache::get() {
  const auto signature = tessera::rekordbox::db_signature(db_);
  if (!signature) throw RekordboxUnavailable(tessera::rekordbox::missing_library_text(db_));
  // Two locks: reading_ lets one caller read while the others wait and then find its result, and
  // kept_ is held only briefly, so if_read() never waits for a read.
  std::lock_guard<std::mutex> reading(reading_);
  {
    std::lock_guard<std::mutex> kept(kept_);
    if (signature_ && *signature_ == *signature) return library_;
  }
  auto read = std::make_shared<const Library>(reader_(db_, workdir_));
  std::lock_guard<std::mutex> kept(kept_);
  library_ = std::move(read);
  // This signature predates the read, so a change made meanwhile causes a new read at the next
  // call. A reader that throws leaves the old pair untouched.
  signature_ = signature;
  return library_;
}

std::shared_ptr<const Library> LibraryCache::if_read() {
  const auto signature = tessera::rekordbox::db_signature(db_);
  if (!signature) throw RekordboxUnavailable(tessera::rekordbox::missing_library_text(db_));
  std::lock_guard<std::mutex> kept(kept_);
  if (signature_ && *signature_ == *signature) return library_;
  return nullptr;
}

// Only counts; the cached library stays until the signature moves.
void LibraryCache::note_own_write() { ++own_writes_; }

std::uint64_t LibraryCache::own_writes() const { return own_writes_.load(); }

SoundCache::SoundCache(fs::path db, Builder builder, LibrarySource library)
    : db_(std::move(db)), builder_(std::move(builder)), library_(std::move(library)) {}

std::shared_ptr<const tessera::anlz::SoundIndex> SoundCache::get(const Library* library) {
  std::string signature = tessera::rekordbox::signature_text(db_);
  std::lock_guard<std::mutex> guard(mutex_);
  if (index_ && signature_ == signature) return index_;
  std::shared_ptr<const Library> read;
  if (library == nullptr) {
    // The local pointer keeps the library alive while the index is built from it.
    read = library_();
    library = read.get();
  }
  auto built = std::make_shared<const tessera::anlz::SoundIndex>(builder_(*library));
  index_ = std::move(built);
  signature_ = std::move(signature);
  return index_;
}

// The callbacks capture this, so the object must stay at one address. Both caches are given db_,
// which must therefore be initialised before them.
Collection::Collection(fs::path db, LibraryCache::Reader reader)
    : db_(db.empty() ? tessera::rekordbox::REKORDBOX_DB() : std::move(db)),
      // The snapshot folder is asked at each read, so that it is made only when one is needed.
      cache_(db_, fs::path(),
             [this, read = std::move(reader)](const fs::path& database, const fs::path&) {
               return read(database, workdir() / "snapshot");
             }),
      sound_(
          db_,
          [](const Library& lib) {
            return tessera::anlz::build_index(lib.analysis, tessera::anlz::SHARE_ROOT(), SOUND_CACHE());
          },
          [this] { return library(); }) {}

const fs::path& Collection::workdir() const {
  // If making the folder throws, call_once stays unspent and the next call tries again.
  std::call_once(workdir_made_, [this] { workdir_.emplace("tessera_rekordbox_"); });
  return workdir_->path();
}

std::shared_ptr<const tessera::playlists::PreparedLibrary> Collection::prepared(std::shared_ptr<const Library> library) {
  std::lock_guard<std::mutex> guard(prepared_lock_);
  // Compares the object, not its content; holding prepared_for_ also prevents a new library from
  // reusing the old address and passing for it.
  if (!prepared_ || prepared_for_ != library) {
    prepared_ = std::make_shared<const tessera::playlists::PreparedLibrary>(library->tracks, library->memberships, library);
    prepared_for_ = std::move(library);
  }
  return prepared_;
}

std::shared_ptr<const tessera::anlz::SoundIndex> Collection::sound_index(const Library* library) {
  return sound_.get(library);
}

}  // namespace services
