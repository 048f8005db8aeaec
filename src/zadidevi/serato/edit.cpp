/*
 * Edits a Serato library in memory and puts the changes on disk when save() is called. The
 * constructor loads the database; added tracks go straight into its fields, while crate changes
 * wait in a list keyed by file name, where an entry without fields stands for a deletion.
 * crate_files() lays that list over the folder's contents, so playlists(), set_playlist() and
 * delete_playlist() see unsaved changes. Fingerprints taken at loading and scheduling let save()
 * refuse when a file to be replaced has changed since. After close() these operations throw.
 */
#include "zadidevi/serato/edit.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/formats.hpp"
#include "zadidevi/processes.hpp"
#include "zadidevi/serato/library.hpp"

namespace fs = std::filesystem;

namespace zadidevi::serato {

namespace {

constexpr std::string_view kCrateSuffix = ".crate";

// Splits at each "%%", so "A%%B" gives A and B. Empty parts are kept: an empty stem gives one
// empty name, and "A%%" gives A and an empty name.
std::vector<std::string> split_names(std::string_view stem) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = stem.find("%%", start);
    names.emplace_back(stem.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return names;
    start = at + 2;
  }
}

// A copy of `from` at `to` with its permission bits and modification time.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  // Without copy options this throws when `to` already exists, so nothing is overwritten.
  fs::copy_file(from, to);
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
}

// create_directory() makes a single level, so the parent of `to` must exist; the recursion meets
// this by creating each folder before its contents.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory())
      copy_tree(entry.path(), target);
    else
      copy_keeping_times(entry.path(), target);
  }
}

}  // namespace

// Gives nothing for a path that is no regular file. Two such results compare equal, so a crate
// that was absent when scheduled and still is passes the check in save(), while one that has
// appeared since does not.
std::optional<Fingerprint> fingerprint(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  Fingerprint f;
  f.size = fs::file_size(file);
  f.modified = fs::last_write_time(file);
  f.sha256 = base::fsutil::sha256_file(file);
  return f;
}

SeratoEditor::SeratoEditor(const fs::path& path, std::string volume_root, PathMap map, World world)
    : Editor(std::move(map)),
      dir_(find_serato_dir(path)),
      volume_root_(volume_root.empty() ? "/" : std::move(volume_root)),
      world_(std::move(world)) {
  const fs::path database = dir_ / DATABASE_FILE;
  // Taken before the read, so a write by another program between the two steps shows up when
  // save() compares fingerprints, instead of passing unnoticed.
  database_seen_ = fingerprint(database);
  database_ = read_database(database);
}

void SeratoEditor::check_open() const {
  if (closed_) throw EditorClosed("this Serato editor is closed");
}

std::vector<Track> SeratoEditor::tracks() {
  check_open();
  std::vector<Track> out;
  for (std::size_t i = 0; i < database_.size(); ++i) {
    if (database_[i].tag != "otrk") continue;
    // The field's position in the database goes along with it. New tracks are appended at the end,
    // so the positions of earlier ones stay the same.
    auto track = track_from_fields(database_[i], volume_root_, i);
    if (!track) continue;
    track->file = paths.find(track->location);
    out.push_back(std::move(*track));
  }
  return out;
}

Track SeratoEditor::add_track(const fs::path& file, const TrackFields& fields) {
  check_open();
  if (track_at(file)) throw InvalidValue(file.string() + " is already in the library");
  std::map<std::string, std::string> merged = audiofile::basic_tags(file);
  const std::pair<const char*, const std::optional<std::string>*> given[] = {
      {"title", &fields.title}, {"artist", &fields.artist}, {"album", &fields.album},
      {"genre", &fields.genre}, {"year", &fields.year}};
  // Values given by the caller replace the file's own tags. An empty string counts as given, but
  // an empty title falls back to the file's stem below.
  for (const auto& [key, value] : given)
    if (*value) merged[key] = **value;
  auto value_of = [&](const char* key) {
    auto it = merged.find(key);
    return it == merged.end() ? std::string() : it->second;
  };
  Track track("", paths.to_app(file));
  track.title = value_of("title");
  if (track.title.empty()) track.title = file.stem().string();
  track.artist = value_of("artist");
  track.album = value_of("album");
  track.genre = value_of("genre");
  track.year = value_of("year");
  if (auto info = audiofile::probe(file)) track.duration_s = info->duration_s;
  track.date_added = today();
  SeratoWriteOptions options;
  options.volume_root = volume_root_;
  // Changes memory alone; the flag that follows is what makes save() check and write the database.
  database_.emplace_back("otrk", track_fields(track, options));
  database_changed_ = true;
  // Read back from the stored fields rather than returned from `track`, so the caller gets what
  // tracks() builds from the same position, apart from the file set below.
  Track added = *track_from_fields(database_.back(), volume_root_, database_.size() - 1);
  added.file = file;
  return added;
}

// Gives the crates as they would stand after a save: a path for one unchanged on disk, fields for
// one with a pending change. A missing crate folder counts as empty.
std::vector<std::pair<std::string, SeratoEditor::CrateContent>> SeratoEditor::crate_files() const {
  std::vector<std::pair<std::string, CrateContent>> crates;
  const fs::path folder = dir_ / CRATE_DIR;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= kCrateSuffix.size() && name.ends_with(kCrateSuffix) && entry.is_regular_file(ec))
        crates.emplace_back(name, entry.path());
    }
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable. Pending new
  // crates are appended after this and stay at the end.
  std::sort(crates.begin(), crates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, change] : pending_) {
    const std::string& wanted = name;  // clang 14 lets no lambda capture a structured binding
    auto it = std::find_if(crates.begin(), crates.end(), [&](const auto& c) { return c.first == wanted; });
    // A pending deletion hides the crate; if it is not in the list there is nothing to hide.
    if (!change) {
      if (it != crates.end()) crates.erase(it);
    } else if (it != crates.end()) {
      it->second = *change;
    } else {
      crates.emplace_back(name, *change);
    }
  }
  return crates;
}

// Reads the file anew for a crate given as a path. Order and duplicates are kept, which the
// comparison in set_playlist() depends on; a track record without a text "ptrk" is left out.
std::vector<std::string> SeratoEditor::pfils(const CrateContent& crate) {
  const std::vector<Field> fields =
      std::holds_alternative<fs::path>(crate) ? read_crate(std::get<fs::path>(crate)) : std::get<std::vector<Field>>(crate);
  std::vector<std::string> out;
  for (const Field& field : fields) {
    if (field.tag != "otrk") continue;
    if (const std::string* ptrk = as_text(field.get("ptrk"))) out.push_back(*ptrk);
  }
  return out;
}

Playlist SeratoEditor::playlists() {
  check_open();
  std::unordered_map<std::string, std::string> index;
  // Both sides of the lookup go through path_key(), so database and crate paths are compared in
  // the same form. If two tracks share a key, the later one wins.
  for (const Track& track : tracks()) index[path_key(to_serato_path(track.location, volume_root_))] = track.id;
  Playlist root = Playlist::folder("ROOT");
  auto crates = crate_files();
  // Names that differ only in case compare equal here, and the stable sort leaves them in the
  // order of crate_files().
  std::stable_sort(crates.begin(), crates.end(), [](const auto& a, const auto& b) {
    return base::text::lower(a.first) < base::text::lower(b.first);
  });
  for (const auto& [name, content] : crates) {
    std::vector<std::string> ids;
    for (const std::string& pfil : pfils(content)) {
      auto it = index.find(path_key(pfil));
      // A crate may list files that the database lacks; they get no id and are dropped from the
      // playlist, not from the crate.
      if (it != index.end()) ids.push_back(it->second);
    }
    // "A%%B.crate" loses its suffix and is placed under the names A and B.
    place_crate(root, split_names(std::string_view(name).substr(0, name.size() - kCrateSuffix.size())), ids);
  }
  return root;
}

// Records the crate file's state on disk for the check in save(), then queues its new fields, or
// its removal when there are none.
void SeratoEditor::schedule(const std::string& name, std::optional<std::vector<Field>> fields) {
  crates_seen_[name] = fingerprint(dir_ / CRATE_DIR / name);
  // One entry is kept per name and a later change replaces the earlier one, so setting a crate and
  // then deleting it leaves just the deletion.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == name; });
  if (it != pending_.end())
    it->second = std::move(fields);
  else
    pending_.emplace_back(name, std::move(fields));
}

bool SeratoEditor::set_playlist(const PlaylistPath& path, const std::vector<TrackRef>& items) {
  check_open();
  if (path.empty()) throw InvalidValue("a playlist needs a name");
  std::unordered_map<std::string, Track> by_id;
  for (Track& track : tracks()) by_id.emplace(track.id, std::move(track));
  std::vector<std::string> new_pfils;
  for (const TrackRef& item : items) {
    const Track* track = nullptr;
    if (const auto* id = std::get_if<std::string>(&item)) {
      auto it = by_id.find(*id);
      // Items are resolved before anything is scheduled, so an unknown id leaves the pending
      // changes as they were.
      if (it == by_id.end()) throw MissingKey(repr_quoted(*id));
      track = &it->second;
    } else {
      const Track& given = std::get<Track>(item);
      auto it = by_id.find(given.id);
      // For a Track whose id is in the library, the library's location is used; otherwise the
      // given track's own location goes into the crate.
      track = it != by_id.end() ? &it->second : &given;
    }
    new_pfils.push_back(to_serato_path(track->location, volume_root_));
  }
  // A snapshot: schedule() changes the pending list, not this copy, so iterators into it stay
  // valid.
  const auto crates = crate_files();
  auto find = [&](const std::string& name) {
    return std::find_if(crates.begin(), crates.end(), [&](const auto& c) { return c.first == name; });
  };
  bool changed = false;
  // Creates missing parents as empty crates. For the path A, B, C this looks at A, then at A with
  // B; the full path is handled below.
  for (std::size_t n = 1; n < path.size(); ++n) {
    const std::string ancestor = crate_filename(PlaylistPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)));
    if (find(ancestor) == crates.end()) {
      schedule(ancestor, crate_fields({}));
      changed = true;
    }
  }
  const std::string own = crate_filename(path);
  auto existing = find(own);
  // The same tracks in the same order need no write, but the result is still true when a parent
  // had to be created.
  if (existing != crates.end() && pfils(existing->second) == new_pfils) return changed;
  schedule(own, crate_fields(new_pfils));
  return true;
}

bool SeratoEditor::delete_playlist(const PlaylistPath& path) {
  check_open();
  std::string stem = crate_filename(path);
  stem.resize(stem.size() - kCrateSuffix.size());
  std::vector<std::string> doomed;
  // The "%%" in the prefix limits the match to real descendants: deleting A takes "A.crate" and
  // "A%%B.crate" but leaves "AB.crate".
  for (const auto& [name, content] : crate_files())
    if (name == stem + std::string(kCrateSuffix) || name.starts_with(stem + "%%")) doomed.push_back(name);
  for (const std::string& name : doomed) schedule(name, std::nullopt);
  return !doomed.empty();
}

// The order matters: refusals come first, then the backup, then the writes, so a refusal or a
// failed backup leaves the library files as they were. Returns the backup folder, or nothing when
// none was made.
std::optional<fs::path> SeratoEditor::save(bool backup) {
  check_open();
  refuse_while_running(world_.facts ? *world_.facts : system_facts(),
                       "close Serato before saving changes to its library");
  const fs::path database = dir_ / DATABASE_FILE;
  const fs::path crate_dir = dir_ / CRATE_DIR;
  // Serato or another program may have written since we read: replacing it would lose that.
  if (database_changed_ && fingerprint(database) != database_seen_)
    throw ChangedOnDisk("'" + std::string(DATABASE_FILE) + "' changed on disk since it was read; nothing was saved");
  // Each pending crate is compared before the first write, so a conflict in the last one still
  // stops the whole save. schedule() has given every pending name its fingerprint entry.
  for (const auto& [name, change] : pending_)
    if (fingerprint(crate_dir / name) != crates_seen_[name])
      throw ChangedOnDisk("crate file '" + name + "' changed on disk since it was read; nothing was saved");

  std::optional<fs::path> result;
  if (backup && (database_changed_ || !pending_.empty())) {
    const auto now = world_.clock ? world_.clock() : std::chrono::system_clock::now();
    // A second save within the same second gets the next name: its change is never lost to one.
    const fs::path folder = safeguards::claim_backup(dir_, safeguards::stamp(now), safeguards::BackupKind::FOLDER);
    std::error_code ec;
    try {
      copy_keeping_times(database, folder / DATABASE_FILE);
      if (fs::is_directory(crate_dir, ec)) copy_tree(crate_dir, folder / CRATE_DIR);
    } catch (...) {
      fs::remove_all(folder, ec);  // a half-made copy is no backup
      throw;
    }
    result = folder;
  }
  if (database_changed_) {
    write_database(database, database_);
    // Refreshed at once, because the changed flag stays set until the end: if a crate fails below,
    // a repeated save() would otherwise take our own write for a foreign one.
    database_seen_ = fingerprint(database);
  }
  // No error when the folder exists already.
  fs::create_directory(crate_dir);
  for (const auto& [name, change] : pending_) {
    if (change) {
      write_crate(crate_dir / name, *change);
    } else {
      std::error_code ec;
      // Removing a file that is not there is no error, so a crate that was scheduled and deleted
      // without ever being saved passes here.
      fs::remove(crate_dir / name, ec);
      if (ec) throw fs::filesystem_error("cannot remove crate", crate_dir / name, ec);
    }
    // A save that fails further on is repeated whole: this file is now as we left it.
    crates_seen_[name] = fingerprint(crate_dir / name);
  }
  // Reached only when every write has succeeded; after a failure the pending changes remain for
  // another save().
  database_changed_ = false;
  pending_.clear();
  crates_seen_.clear();
  return result;
}

// Drops unsaved changes without writing them. Calling it twice is harmless, as it does not go
// through check_open().
void SeratoEditor::close() {
  database_.clear();
  pending_.clear();
  crates_seen_.clear();
  database_changed_ = false;
  closed_ = true;
}

}  // namespace zadidevi::serato
