#include "services/collection.hpp"

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/playlists.hpp"

namespace services {
namespace fs = std::filesystem;
using tessera::rekordbox::RekordboxUnavailable;

fs::path SOUND_CACHE() { return base::paths::app_support_dir() / "empreintes-sonores.npz"; }

const fs::path& WORKDIR() {
  // A static ScratchDir is removed with everything in it when the process exits.
  static const base::fsutil::ScratchDir folder("tessera_rekordbox_");
  return folder.path();
}

LibraryCache::LibraryCache(fs::path db, fs::path workdir, Reader reader)
    : db_(std::move(db)), workdir_(std::move(workdir)), reader_(std::move(reader)) {}

std::shared_ptr<const Library> LibraryCache::get() {
  const auto signature = tessera::rekordbox::db_signature(db_);
  if (!signature) throw RekordboxUnavailable(tessera::rekordbox::missing_library_text(db_));
  std::lock_guard<std::mutex> reading(reading_);
  {
    std::lock_guard<std::mutex> kept(kept_);
    if (signature_ && *signature_ == *signature) return library_;
  }
  auto read = std::make_shared<const Library>(reader_(db_, workdir_));
  std::lock_guard<std::mutex> kept(kept_);
  library_ = std::move(read);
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

void LibraryCache::note_own_write() { ++own_writes_; }

std::uint64_t LibraryCache::own_writes() const { return own_writes_.load(); }

namespace {

LibraryCache& library_cache() {
  static LibraryCache cache(tessera::rekordbox::REKORDBOX_DB(), WORKDIR() / "snapshot");
  return cache;
}

}  // namespace

std::shared_ptr<const Library> current_library() { return library_cache().get(); }

std::shared_ptr<const Library> current_library_if_read() { return library_cache().if_read(); }

void note_own_write() { library_cache().note_own_write(); }

std::uint64_t own_writes() { return library_cache().own_writes(); }

std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared_library(std::shared_ptr<const Library> library) {
  static std::mutex mutex;
  // Holding the snapshot keeps its address from being reused by another one.
  static std::shared_ptr<const Library> prepared_for;
  static std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared;
  std::lock_guard<std::mutex> guard(mutex);
  if (!prepared || prepared_for != library) {
    prepared = std::make_shared<const tessera::playlists::PreparedLibrary>(library->tracks, library->memberships, library);
    prepared_for = std::move(library);
  }
  return prepared;
}

SoundCache::SoundCache(fs::path db, Builder builder, LibrarySource library)
    : db_(std::move(db)), builder_(std::move(builder)), library_(std::move(library)) {}

std::shared_ptr<const tessera::anlz::SoundIndex> SoundCache::get(const Library* library) {
  std::string signature = tessera::rekordbox::signature_text(db_);
  std::lock_guard<std::mutex> guard(mutex_);
  if (index_ && signature_ == signature) return index_;
  std::shared_ptr<const Library> read;
  if (library == nullptr) {
    read = library_();
    library = read.get();
  }
  auto built = std::make_shared<const tessera::anlz::SoundIndex>(builder_(*library));
  index_ = std::move(built);
  signature_ = std::move(signature);
  return index_;
}

std::shared_ptr<const tessera::anlz::SoundIndex> sound_index(const Library* library) {
  static SoundCache cache(
      tessera::rekordbox::REKORDBOX_DB(),
      [](const Library& lib) {
        return tessera::anlz::build_index(lib.analysis, tessera::anlz::SHARE_ROOT(), SOUND_CACHE());
      },
      [] { return current_library(); });
  return cache.get(library);
}

}  // namespace services
