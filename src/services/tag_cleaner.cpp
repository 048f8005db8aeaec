/*
 * Carries a cleaner request from scan to result. A scan sets the scope, and later requests on a
 * file resolve its links and test it against that scope, so a scan has to come first. Corrections
 * are split into refusals and changes to apply, then their rows are woven back into the order of
 * the items. An advice marks its file busy while Mixed In Key works on it, and the filing check
 * reads the same marks to hold corrections back. Where the world leaves a service empty, the
 * module's own function is used, except for filing, which is refused.
 */
#include "services/tag_cleaner.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "tessera/analysis/mixedinkey.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/cleaner/remix.hpp"
#include "tessera/recognition/recognizer.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;

fs::path expand_home(const std::string& entry) {
  if (entry == "~") return base::paths::home();
  // The slash is cut along with the tilde: "~/Music" appends "Music", whereas appending "/Music",
  // an absolute path, would replace the home folder. Other forms, such as "~name/x", are left as
  // they are.
  if (entry.rfind("~/", 0) == 0) return base::paths::home() / entry.substr(2);
  return fs::path(entry);
}

// Why an item that goes to a filing playlist may not go there; nothing when it may, with
// the playlist's folder set on its correction. `library` is read at the first such item.
std::optional<std::string> filing_refusal(const CleanerState& state, const FilingItem& item,
                                          std::shared_ptr<const tessera::rekordbox::Library>& library,
                                          tagfiles::ChangeItem& change) {
  const auto& world = state.world;
  if (!world.current_library || !world.filing_folder || !world.rekordbox_knows) return std::string(kCleanerNotFiling);
  // The pointer belongs to the caller's loop, so the items of one batch are judged against a
  // single library. A failed read leaves it null, and the next filed item tries again.
  if (!library) {
    try {
      library = world.current_library();
    } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
      return std::string(e.what());
    }
  }
  // The playlist is judged before the file, so an item aimed at a playlist without a filing folder
  // gets that message even when rekordbox knows the file.
  const auto folder = world.filing_folder(*library, item.playlist);
  if (!folder) return std::string(kCleanerNotFiling);
  if (world.rekordbox_knows(*library, fs::path(item.path))) return std::string(kCleanerKnown);
  change.folder = folder->string();
  return std::nullopt;
}

}  // namespace

// `world` is declared before `own_collection_`, so it is already filled when the last initialiser
// tests it; `world_in` has been moved from by then.
CleanerState::CleanerState(fs::path journal_file, CleanerWorld world_in)
    : journal(std::move(journal_file)),
      world(std::move(world_in)),
      own_collection_(world.current_library ? nullptr : std::make_shared<Collection>()) {}

std::shared_ptr<const tessera::rekordbox::Library> CleanerState::library() const {
  return world.current_library ? world.current_library() : own_collection_->library();
}

void CleanerState::set_scope(tagfiles::Scope scope) {
  // Stores a new constant object instead of changing the old one: a request that has already
  // loaded the former scope keeps it whole until it ends.
  scope_.store(std::make_shared<const tagfiles::Scope>(std::move(scope)));
}

bool CleanerState::mik_busy(const std::string& resolved) const {
  std::lock_guard<std::mutex> guard(mik_mutex_);
  // The comparison is on plain text, so callers must pass the path with links resolved, as
  // mixed_in_key does when it adds the mark.
  return mik_busy_.count(resolved) != 0;
}

void CleanerState::mik_add(const std::string& resolved) {
  std::lock_guard<std::mutex> guard(mik_mutex_);
  mik_busy_.insert(resolved);
}

void CleanerState::mik_remove(const std::string& resolved) {
  std::lock_guard<std::mutex> guard(mik_mutex_);
  mik_busy_.erase(resolved);
}

std::optional<std::optional<tessera::lookup::TrackInfo>> CleanerState::cached_lookup(const std::string& artist,
                                                                                     const std::string& title) const {
  std::lock_guard<std::mutex> guard(lookup_mutex_);
  const auto it = lookup_cache_.find({base::text::lower(artist), base::text::lower(title)});
  if (it == lookup_cache_.end()) return std::nullopt;
  // Two levels of emptiness: an empty outer value means the pair was never looked up, while an
  // empty inner one means it was looked up and nothing was found.
  return it->second;
}

void CleanerState::cache_lookup(const std::string& artist, const std::string& title,
                                std::optional<tessera::lookup::TrackInfo> info) {
  std::lock_guard<std::mutex> guard(lookup_mutex_);
  // The lock is not held during the online search, so two requests may both search for the same
  // pair; the later answer replaces the earlier.
  lookup_cache_.insert_or_assign({base::text::lower(artist), base::text::lower(title)}, std::move(info));
}

std::vector<tagfiles::ScanRow> scan_selection(CleanerState& state, const std::vector<std::string>& files) {
  auto rows = tagfiles::scan_files(files);
  std::set<std::string> scope;
  // Taken from the rows rather than from `files`, so a path that gave no row stays outside the
  // scope. Links are resolved because file_in_scope compares resolved paths.
  for (const auto& row : rows) scope.insert(base::fsutil::real_path(row.path).string());
  state.set_scope(tagfiles::Scope::of_files(std::move(scope)));
  return rows;
}

std::optional<FolderScan> scan_folder(CleanerState& state, const std::string& entry) {
  const fs::path folder = expand_home(entry);
  std::error_code ec;
  // The error_code form makes an unreadable path count as no folder instead of throwing.
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  FolderScan out{folder, tagfiles::scan_folder(folder)};
  out.truncated = out.rows.size() >= tagfiles::MAX_FILES;
  // Set only after the scan has returned, so a scan that throws leaves the former scope in place.
  state.set_scope(tagfiles::Scope::of_folder(folder));
  return out;
}

tagfiles::ResultRow refusal_row(const std::string& path, std::string_view message) {
  return tagfiles::ResultRow{path, path, "skipped", std::string(message)};
}

Filing check_filing(const CleanerState& state, const std::vector<FilingItem>& items) {
  Filing out;
  std::shared_ptr<const tessera::rekordbox::Library> library;
  for (const auto& item : items) {
    tagfiles::ChangeItem change = item.change;
    // A folder sent with the request is dropped here; only filing_refusal may set one, from the
    // playlist's own folder.
    change.folder.clear();
    std::optional<std::string> refusal;
    // Asked of every item, filed or not, because a correction would write to a file Mixed In Key
    // may still be writing to.
    if (state.mik_busy(base::fsutil::real_path(item.path).string()))
      refusal = std::string(kCleanerMikBusy);
    else if (!item.playlist.empty())
      refusal = filing_refusal(state, item, library, change);
    if (refusal) {
      // Each item adds exactly one entry to `refusals`, a row or an empty slot. With three items
      // and the second refused, `refusals` is {empty, row, empty} and `to_apply` holds the first
      // and third; applied_rows relies on this pairing.
      out.refusals.emplace_back(refusal_row(item.path, *refusal));
      continue;
    }
    out.refusals.emplace_back(std::nullopt);
    out.to_apply.push_back(std::move(change));
  }
  return out;
}

std::vector<tagfiles::ResultRow> applied_rows(const Filing& checked, const std::vector<tagfiles::ResultRow>& applied) {
  std::vector<tagfiles::ResultRow> rows;
  std::size_t next = 0;
  // `next` advances only at an empty slot, so {empty, row, empty} gives applied[0], the refusal,
  // applied[1]. Should `applied` be shorter than the empty slots, the positions left over get no
  // row.
  for (const auto& refusal : checked.refusals) {
    if (refusal) {
      rows.push_back(*refusal);
    } else if (next < applied.size()) {
      rows.push_back(applied[next++]);
    }
  }
  return rows;
}

std::vector<tagfiles::ResultRow> apply_corrections(const CleanerState& state, const tagfiles::Scope& scope,
                                                   const std::vector<FilingItem>& items) {
  const Filing checked = check_filing(state, items);
  // Uses the scope the caller passed, not the state's current one, so a scan started meanwhile
  // does not change what this batch may touch.
  return applied_rows(checked, tagfiles::apply_changes(scope, checked.to_apply, state.journal));
}

std::optional<fs::path> file_in_scope(const CleanerState& state, const std::string& raw) {
  const auto scope = state.scope();
  if (!scope) return std::nullopt;
  const fs::path path = base::fsutil::real_path(raw);
  tagfiles::Scope resolved = *scope;
  // scan_folder stores the folder as it was named. If "/music" links to "/disk/m", the resolved
  // file "/disk/m/a.mp3" is inside only once the folder is resolved too. The change is made on a
  // copy, as the stored scope is shared.
  if (resolved.folder) resolved.folder = base::fsutil::real_path(*resolved.folder);
  std::error_code ec;
  if (!tagfiles::in_scope(path, resolved) || !fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<fs::path> scanned_file(const CleanerState& state, const std::string& raw) {
  auto path = file_in_scope(state, raw);
  // Judged on the resolved path, so a link counts by the file it leads to and not by its own name.
  if (path && !tagfiles::is_audio_path(*path)) return std::nullopt;
  return path;
}

std::string mixed_in_key(CleanerState& state, const tessera::rekordbox::Library& library, const fs::path& file) {
  const bool installed = state.world.mik_available ? state.world.mik_available() : tessera::mixedinkey::available();
  const bool known = state.world.rekordbox_knows ? state.world.rekordbox_knows(library, file)
                                                 : services::rekordbox_knows(library, file);
  // Leaves before the file is marked, so a skipped analysis never blocks its corrections.
  if (!installed || known) return {};
  const std::string resolved = base::fsutil::real_path(file).string();
  // Marked before the analysis starts, so that check_filing refuses a correction of the same file
  // arriving while it runs.
  state.mik_add(resolved);
  const std::string status =
      state.world.mik_analyse ? state.world.mik_analyse(file) : tessera::mixedinkey::analyse(file);
  // Any other status means Mixed In Key may still be writing to the file: it stays busy.
  if (status == tessera::mixedinkey::DONE || status == tessera::mixedinkey::ALREADY ||
      status == tessera::mixedinkey::UNAVAILABLE)
    state.mik_remove(resolved);
  return status;
}

tessera::playlists::Track advised_track(const AdviceRequest& request, const fs::path& file,
                                        const tagfiles::Fields& fields, const tagfiles::DjMarks& marks) {
  const auto field = [&fields](const char* name) {
    const std::string* value = fields.find(name);
    return value ? *value : std::string();
  };
  const auto chosen = [&](const std::string& asked, const char* name) {
    // Emptiness is tested before trimming: a value made only of spaces counts as given and comes
    // out empty.
    return base::text::strip(asked.empty() ? field(name) : asked);
  };
  tessera::playlists::Track track;
  track.id = "fichier:" + file.string();
  track.title = chosen(request.title, "title");
  track.artist = chosen(request.artist, "artist");
  track.genre = base::text::first_code_points(chosen(request.genre, "genre"), MAX_GENRE_LENGTH);
  // "2019-05-01" is cut to "2019" and gives 2019, while "n.d." fails the digit test and gives 0.
  // Four digits at most also keep std::stoi within range.
  const std::string year = base::text::first_code_points(request.year.empty() ? field("year") : request.year, 4);
  const bool digits =
      !year.empty() && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
  track.year = digits ? std::stoi(year) : 0;
  // A zero energy in the marks means none was read, and only then is the comment searched for one.
  track.energy = marks.energy != 0 ? marks.energy : tessera::playlists::energy_from_comment(field("comment"));
  track.key = marks.key;
  return track;
}

Advice advise(CleanerState& state, const AdviceRequest& request, const FilingOpinion& opinion) {
  const auto file = scanned_file(state, request.path);
  if (!file) throw OutsideScan();
  const auto library = state.library();
  Advice out;
  out.mik_status = mixed_in_key(state, *library, *file);
  // Fields and marks are read after the Mixed In Key step, so that what it has just written to the
  // file reaches the opinion.
  const tagfiles::Fields fields = tagfiles::read_fields(*file);
  out.marks = tagfiles::read_dj_tags(*file);
  const auto track = advised_track(request, *file, fields, out.marks);
  // The opinion's own map may be a cached one shared with other requests: it is copied.
  out.opinion = state.world.opinion ? state.world.opinion(*library, track) : opinion(*library, track);
  if (out.mik_status == tessera::mixedinkey::DONE) {
    // Calls tagfiles::scan_files directly: scan_selection would shrink the current scope to this
    // one file and put the rest of the scan out of reach.
    auto rows = tagfiles::scan_files({file->string()});
    if (!rows.empty()) out.file = std::move(rows.front());
  }
  return out;
}

std::optional<Identified> identify(const CleanerState& state, const std::string& path, const std::string& artist,
                                   const std::string& title) {
  namespace identify = tessera::recognition::identify;
  const auto file = file_in_scope(state, path);
  if (!file) throw OutsideScan();
  const auto found = state.world.identify_file ? state.world.identify_file(*file) : identify::identify_file(*file);
  if (!found) return std::nullopt;
  // The names heard go through clean_text before the comparison, while the page's names are only
  // trimmed.
  return Identified{
      identify::reconcile(base::text::strip(artist), base::text::strip(title),
                          tessera::cleaner::clean_text(found->artist), tessera::cleaner::clean_text(found->title)),
      found->engine, found->confirmed};
}

std::optional<LookupFound> lookup(CleanerState& state, const std::string& artist, const std::string& title,
                                  const std::map<std::string, std::string>& fields,
                                  const std::map<std::string, std::string>& new_fields) {
  auto cached = state.cached_lookup(artist, title);
  if (!cached) {
    auto found =
        state.world.find_info ? state.world.find_info(artist, title) : tessera::lookup::find_info(artist, title);
    // A miss is stored as well. When the search throws, this line is not reached, so the next
    // request searches again.
    state.cache_lookup(artist, title, found);
    cached = std::move(found);
  }
  if (!*cached) return std::nullopt;
  // Moves from this call's own copy; the cache entry keeps its facts. The suggestions are worked
  // out at each call because they depend on the page's fields.
  LookupFound out{std::move(**cached), {}};
  out.suggestions = tessera::lookup::suggest(fields, new_fields, out.info, tessera::remix::parse_remix(title).is_remix);
  return out;
}

std::optional<fs::path> library_audio(const CleanerState& state, const std::string& id) {
  // Holds the library until the return, since `stored` points to a path found in it. The scan's
  // scope is not consulted: any track of the library may be asked for.
  const auto library = state.library();
  const std::string* stored = library->paths.find(id);
  std::error_code ec;
  if (!stored || !fs::is_regular_file(*stored, ec) || !tagfiles::is_audio_path(*stored)) return std::nullopt;
  return fs::path(*stored);
}

}  // namespace services
