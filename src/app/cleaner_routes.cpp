/*
 * Answers the tag cleaner's requests over HTTP, from the scan to the undo. A scan stores a scope
 * in the shared CleanerState, and apply, advise, identify and local audio by path answer with a
 * refusal until one is there; lookup and undo work without it. The request functions return a
 * status and a JSON body, which the thin handlers at the end turn into responses. Outside services
 * are reached through state.world: advise, identify, lookup and local audio fall back to the real
 * service when a member is empty, while filing refuses instead. Advise marks a file busy during
 * its Mixed In Key analysis, and filing reads that mark before it lets an item through.
 */
#include "app/cleaner_routes.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "api/intake_api.hpp"
#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "app/cleaner_forms.hpp"
#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/analysis/mixedinkey.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/cleaner/remix.hpp"
#include "tessera/online/lookup.hpp"
#include "tessera/recognition/recognizer.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;
using nlohmann::json;
using nlohmann::ordered_json;

// A request value as text: texts as they are, null as empty, anything else in its JSON form.
std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // The JSON form keeps false as "false" and 0 as "0"; callers that want such values to count as
  // missing go through given instead.
  return value.dump();
}

// Only "~" alone and a leading "~/" are expanded; a form such as "~name/Music" is kept as an
// ordinary path.
fs::path expand_home(const std::string& entry) {
  if (entry == "~") return base::paths::home();
  // The "~/" is cut off so that the rest is relative: appending a path that starts with "/" would
  // replace the home folder instead of extending it. "~/Music" gives home / "Music".
  if (entry.rfind("~/", 0) == 0) return base::paths::home() / entry.substr(2);
  return fs::path(entry);
}

ordered_json rows_json(const std::vector<tagfiles::ScanRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(scan_row_form(row));
  return out;
}

std::pair<int, ordered_json> error(int status, std::string_view message) {
  return {status, ordered_json{{"error", message}}};
}

web::Response answer(const std::pair<int, ordered_json>& result) {
  return web::Response::json(result.second, result.first);
}

// A member counts when present and not false-like (null, false, zero, an empty text, list
// or object); it is then taken as text.
std::string given(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_boolean() && !it->get<bool>()) return {};
  if (it->is_number() && it->get<double>() == 0.0) return {};
  if ((it->is_string() || it->is_array() || it->is_object()) && it->empty()) return {};
  return as_text(*it);
}

}  // namespace

CleanerState::CleanerState(fs::path journal_file, CleanerWorld world_in)
    : journal(std::move(journal_file)), world(std::move(world_in)) {}

void CleanerState::set_scope(tagfiles::Scope scope) {
  // The scope is never changed in place: a new object replaces the pointer, so a request that
  // already loaded the former scope keeps a consistent one until it ends, even when another scan
  // finishes meanwhile.
  scope_.store(std::make_shared<const tagfiles::Scope>(std::move(scope)));
}

// The set compares plain strings, so the caller must pass the real_path form, as filing and
// mixed_in_key do; another spelling of the same file would not be found.
bool CleanerState::mik_busy(const std::string& resolved) const {
  std::lock_guard<std::mutex> guard(mik_mutex_);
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

tagfiles::ResultRow refusal_row(const std::string& path, std::string_view message) {
  // The path stands in both the old and the new place, which tells the page that the file has not
  // moved.
  return tagfiles::ResultRow{path, path, "skipped", std::string(message)};
}

// Every refusal returns before set_scope, so a bad request leaves the scope of the previous scan
// in force. An empty list is refused like a value that is not a list, and a single member that is
// not a text refuses the whole selection.
std::pair<int, ordered_json> scan_selection(CleanerState& state, const json& files) {
  if (!files.is_array() || files.empty() ||
      !std::all_of(files.begin(), files.end(), [](const json& f) { return f.is_string(); }))
    return error(400, kCleanerNoSelection);
  std::vector<std::string> chosen;
  chosen.reserve(files.size());
  for (const auto& f : files) chosen.push_back(f.get<std::string>());
  const auto rows = tagfiles::scan_files(chosen);
  std::set<std::string> scope;
  // The scope is built from the rows the scan returned, not from the requested names, and with
  // links resolved, because scanned_file and identify_request compare resolved paths with it.
  for (const auto& row : rows) scope.insert(base::fsutil::real_path(row.path).string());
  state.set_scope(tagfiles::Scope::of_files(std::move(scope)));
  return {200, ordered_json{{"folder", ""}, {"files", rows_json(rows)}, {"truncated", false}, {"selection", true}}};
}

std::pair<int, ordered_json> scan_folder_request(CleanerState& state, const json& folder_value) {
  // The text form comes first, so a missing folder (null) becomes empty and gets the same 400 as a
  // blank one. Trimming precedes the expansion, which looks for "~" at the very start.
  const std::string entry = base::text::strip(as_text(folder_value));
  if (entry.empty()) return error(400, kCleanerNoFolder);
  const fs::path folder = expand_home(entry);
  std::error_code ec;
  // With the error code, a folder that cannot be examined gives false and the 400 answer rather
  // than an exception.
  if (!fs::is_directory(folder, ec)) return error(400, kCleanerNoFolder);
  const auto rows = tagfiles::scan_folder(folder);
  state.set_scope(tagfiles::Scope::of_folder(folder));
  return {200, ordered_json{{"folder", folder.string()},
                            {"files", rows_json(rows)},
                            {"truncated", rows.size() >= tagfiles::MAX_FILES},
                            {"selection", false}}};
}

// Checks each item in turn and keeps two lists in step: refusals gets exactly one entry per item,
// empty when the item is accepted, and to_apply gets the accepted items in the same order.
// applied_rows relies on this to put the rows back in place. The items must be JSON objects, since
// erasing a key from another kind of value throws; cleaner_apply checks that beforehand.
Filing filing(const CleanerState& state, const std::vector<json>& items) {
  Filing out;
  std::shared_ptr<const tessera::rekordbox::Library> library;
  for (const auto& original : items) {
    json item = original;
    // A destination sent by the page is dropped here: the only folder an item can carry further on
    // is the one that world.filing_folder gives for its playlist.
    item.erase("folder");
    const std::string path = item.contains("path") ? as_text(item["path"]) : std::string();
    auto refuse = [&](std::string_view message) { out.refusals.emplace_back(refusal_row(path, message)); };

    // This comes before the playlist is looked at, so a plain retag is refused too: Mixed In Key
    // may still be writing to the same file.
    if (state.mik_busy(base::fsutil::real_path(path).string())) {
      refuse(kCleanerMikBusy);
      continue;
    }
    std::string playlist;
    if (const auto it = item.find("playlist_id"); it != item.end()) {
      // The text is copied out before the erase, which invalidates the iterator.
      playlist = as_text(*it);
      item.erase(it);
    }
    // Without a playlist the item is a retag or rename in place, so neither the library nor the
    // filing seams are needed and it passes even in a state that has none.
    if (playlist.empty()) {
      out.refusals.emplace_back(std::nullopt);
      out.to_apply.push_back(change_item_of(item));
      continue;
    }
    const auto& world = state.world;
    if (!world.current_library || !world.filing_folder || !world.rekordbox_knows) {
      refuse(kCleanerNotFiling);
      continue;
    }
    // The library is loaded at the first item that files into a playlist and then kept for the
    // rest of the batch, so these items are judged against one snapshot. When loading fails the
    // pointer stays null, and the next such item tries again.
    if (!library) {
      try {
        library = world.current_library();
      } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
        refuse(e.what());
        continue;
      }
    }
    const auto folder = world.filing_folder(*library, playlist);
    if (!folder) {
      refuse(kCleanerNotFiling);
      continue;
    }
    // Checked before the folder is set, because moving a file that rekordbox already holds would
    // break the link its library keeps by path.
    if (world.rekordbox_knows(*library, fs::path(path))) {
      refuse(kCleanerKnown);
      continue;
    }
    item["folder"] = folder->string();
    out.refusals.emplace_back(std::nullopt);
    out.to_apply.push_back(change_item_of(item));
  }
  return out;
}

// The two levels of the result differ: an empty outer value means that this pair was never looked
// up, while a filled outer value with an empty inner one means that it was looked up and nothing
// was found.
std::optional<std::optional<tessera::lookup::TrackInfo>> CleanerState::cached_lookup(const std::string& artist,
                                                                                   const std::string& title) const {
  std::lock_guard<std::mutex> guard(lookup_mutex_);
  const auto it = lookup_cache_.find({base::text::lower(artist), base::text::lower(title)});
  if (it == lookup_cache_.end()) return std::nullopt;
  return it->second;
}

void CleanerState::cache_lookup(const std::string& artist, const std::string& title,
                                std::optional<tessera::lookup::TrackInfo> info) {
  std::lock_guard<std::mutex> guard(lookup_mutex_);
  // The lock is not held during the online search, so two requests for the same names may both
  // arrive here; the later one replaces the entry.
  lookup_cache_.insert_or_assign({base::text::lower(artist), base::text::lower(title)}, std::move(info));
}

// Turns a path sent by the page into a file that may be opened: it has to lie in the current
// scope, exist as a regular file and be an audio path. Each failure gives the same empty result,
// so callers cannot tell them apart and answer 403.
std::optional<fs::path> scanned_file(const CleanerState& state, const json& raw) {
  const auto scope = state.scope();
  if (!scope) return std::nullopt;
  const fs::path path = base::fsutil::real_path(as_text(raw));
  // The stored scope is shared and const, so a copy is adjusted. Its folder was kept as typed and
  // must be resolved like the file, or a folder reached through a link would not contain its own
  // files; the paths of a selection were resolved when the scope was made.
  tagfiles::Scope resolved_scope = *scope;
  if (resolved_scope.folder) resolved_scope.folder = base::fsutil::real_path(*resolved_scope.folder);
  std::error_code ec;
  if (!tagfiles::in_scope(path, resolved_scope) || !fs::is_regular_file(path, ec) || !tagfiles::is_audio_path(path))
    return std::nullopt;
  return path;
}

std::pair<int, ordered_json> identify_request(const CleanerState& state, const json& body) {
  namespace identify = tessera::recognition::identify;
  const auto scope = state.scope();
  if (!scope) return error(403, kCleanerOutsideScan);
  // A missing or false-like path is read as an empty text and goes through the same scope check as
  // any other.
  const fs::path file = base::fsutil::real_path(given(body, "path"));
  tagfiles::Scope resolved = *scope;
  if (resolved.folder) resolved.folder = base::fsutil::real_path(*resolved.folder);
  std::error_code ec;
  if (!tagfiles::in_scope(file, resolved) || !fs::is_regular_file(file, ec)) return error(403, kCleanerOutsideScan);
  std::optional<identify::Identification> found;
  try {
    found = state.world.identify_file ? state.world.identify_file(file) : identify::identify_file(file);
  } catch (const tessera::recognition::RecognitionUnavailable&) {
    return error(503, kCleanerShazamLimited);
  } catch (const tessera::recognition::ShazamUnavailable& e) {
    return error(503, e.what());
  }
  if (!found) return {200, ordered_json{{"found", false}}};
  // The page's names are only trimmed, while the recognised ones go through clean_text first, so
  // that reconcile compares them without the clutter a recognition service may add.
  const auto reconciled =
      identify::reconcile(base::text::strip(given(body, "artist")), base::text::strip(given(body, "title")),
                          tessera::cleaner::clean_text(found->artist), tessera::cleaner::clean_text(found->title));
  return {200, ordered_json{{"found", true},
                            {"artist", reconciled.artist},
                            {"title", reconciled.title},
                            {"engine", found->engine},
                            {"confirmed", found->confirmed},
                            {"note", reconciled.note},
                            {"doubtful", reconciled.doubtful}}};
}

std::string mixed_in_key(CleanerState& state, const tessera::rekordbox::Library& library, const fs::path& file) {
  const bool installed = state.world.mik_available ? state.world.mik_available() : tessera::mixedinkey::available();
  const bool known = state.world.rekordbox_knows ? state.world.rekordbox_knows(library, file)
                                                 : services::rekordbox_knows(library, file);
  // Returning before mik_add matters: a file that is not analysed must not be marked busy, since
  // nothing would take the mark away.
  if (!installed || known) return {};
  const std::string resolved = base::fsutil::real_path(file).string();
  // The mark is set before the analysis starts, so that an apply request arriving meanwhile is
  // refused by filing instead of writing to the same file.
  state.mik_add(resolved);
  const std::string status =
      state.world.mik_analyse ? state.world.mik_analyse(file) : tessera::mixedinkey::analyse(file);
  // Any other status means Mixed In Key may still be writing to the file: it stays busy.
  if (status == tessera::mixedinkey::DONE || status == tessera::mixedinkey::ALREADY ||
      status == tessera::mixedinkey::UNAVAILABLE)
    state.mik_remove(resolved);
  return status;
}

// Gathers what is known of one file into a Track and asks for an opinion on where to file it. The
// order counts: the Mixed In Key step runs before the tags are read, so the energy, key and
// comment used below include what the analysis has just written.
std::pair<int, ordered_json> advise_request(CleanerState& state, const json& body) {
  const auto file = scanned_file(state, body.contains("path") ? body["path"] : json());
  if (!file) return error(403, kCleanerOutsideScan);
  std::shared_ptr<const tessera::rekordbox::Library> library;
  std::string status;
  tagfiles::Fields fields;
  try {
    library = state.world.current_library ? state.world.current_library() : services::current_library();
    status = mixed_in_key(state, *library, *file);
    fields = tagfiles::read_fields(*file);
  } catch (const tagfiles::TagError& e) {
    return error(503, e.what());
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    // error_answer gives the body first and the status second, the reverse of the pair returned
    // here.
    const auto [refusal, code] = api::error_answer(e);
    return {code, refusal};
  }
  const auto marks = tagfiles::read_dj_tags(*file);
  const auto field = [&fields](const char* name) {
    const std::string* value = fields.find(name);
    return value ? *value : std::string();
  };
  // A value from the page wins over the file's own tag, so the opinion follows corrections that
  // have been typed but not yet applied.
  const auto chosen = [&](const char* name) {
    const std::string from_body = given(body, name);
    return base::text::strip(from_body.empty() ? field(name) : from_body);
  };
  tessera::playlists::Track track;
  track.id = "fichier:" + file->string();
  track.title = chosen("title");
  track.artist = chosen("artist");
  track.genre = base::text::first_code_points(chosen("genre"), api::MAX_GENRE_LENGTH);
  {
    std::string year = given(body, "year");
    if (year.empty()) year = field("year");
    year = base::text::first_code_points(year, 4);
    // With at most four characters, all of them digits, stoi can neither throw nor overflow.
    // "2021-05-03" is cut to "2021" and gives 2021; "n.d." fails the test and gives 0, as does an
    // absent year.
    const bool digits = !year.empty() && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
    track.year = digits ? std::stoi(year) : 0;
  }
  // An energy of 0 in the marks means none was read; the comment tag is then searched for one.
  track.energy = marks.energy != 0 ? marks.energy : tessera::playlists::energy_from_comment(field("comment"));
  track.key = marks.key;
  // The opinion's own map may be a cached one shared with other requests: it is copied.
  const ordered_json opinion =
      state.world.opinion ? state.world.opinion(*library, track) : api::rekordbox_api::opinion(*library, track);
  ordered_json out = opinion;
  if (!status.empty())
    out["mixed_in_key"] = ordered_json{{"status", status}, {"energy", marks.energy}, {"key", marks.key}};
  // Only a fresh analysis has changed the file, so only then is it scanned again, to let the page
  // replace its row with the new tags.
  if (status == tessera::mixedinkey::DONE) {
    const auto rows = tagfiles::scan_files({file->string()});
    if (!rows.empty()) out["file"] = scan_row_form(rows.front());
  }
  return {200, out};
}

std::map<std::string, std::string> text_fields(const json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [key, item] : value.items()) out.insert_or_assign(key, as_text(item));
  return out;
}

// Answers from the cache when it can and otherwise searches online, then compares the facts found
// with the page's fields to suggest changes. Both names are required, as they form the cache key
// as well as the query.
std::pair<int, ordered_json> lookup_request(CleanerState& state, const json& body) {
  const std::string artist = base::text::strip(given(body, "artist"));
  const std::string title = base::text::strip(given(body, "title"));
  if (artist.empty() || title.empty()) return error(400, kLookupNeedsNames);
  auto cached = state.cached_lookup(artist, title);
  if (!cached) {
    std::optional<tessera::lookup::TrackInfo> found;
    try {
      found = state.world.find_info ? state.world.find_info(artist, title) : tessera::lookup::find_info(artist, title);
    } catch (const tessera::lookup::ServicesUnreachable& unreachable) {
      // Returning here skips the cache, so services that are unreachable for a moment are asked
      // again at the next request.
      return error(502, unreachable.what());
    }
    // An empty result is stored too, so a track the services do not know is not searched for again
    // in this state's lifetime. The call takes a copy, which leaves found free to be moved on the
    // next line.
    state.cache_lookup(artist, title, found);
    cached = std::move(found);
  }
  // At this point the outer value is always filled; the inner one says whether the track was
  // found.
  if (!*cached) return {200, ordered_json{{"found", false}, {"details", ordered_json::array()}}};
  const tessera::lookup::TrackInfo& info = **cached;
  const auto suggestions =
      tessera::lookup::suggest(text_fields(body.contains("fields") ? body["fields"] : json()),
                               text_fields(body.contains("new_fields") ? body["new_fields"] : json()), info,
                               tessera::remix::parse_remix(title).is_remix);
  ordered_json details = ordered_json::array();
  for (const auto& s : suggestions)
    details.push_back(ordered_json{{"field", s.field}, {"label", s.label}, {"old", s.old}, {"new", s.found},
                                   {"notes", s.notes}, {"optional", s.optional}});
  return {200, ordered_json{{"found", true},
                            {"source", info.source.empty() ? info.year_source : info.source},
                            {"url", info.url},
                            {"details", details}}};
}

// Serves a file by library id or by path. An id takes precedence and is looked up in the rekordbox
// library, so it needs no scan; a path has to belong to the current scan.
web::Response local_audio(const CleanerState& state, const web::Request& request) {
  if (const auto id = request.arg("id")) {
    std::shared_ptr<const tessera::rekordbox::Library> library;
    try {
      library = state.world.current_library ? state.world.current_library() : services::current_library();
    } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
      return api::unavailable_answer(e);
    }
    const std::string* stored = library->paths.find(*id);
    std::error_code ec;
    // The library may name a file that has since been moved or deleted, so the disk is checked
    // before anything is sent.
    if (!stored || !fs::is_regular_file(*stored, ec) || !tagfiles::is_audio_path(*stored))
      return web::Response::error(404, kNoFileOnDisk);
    return api::intake_api::file_answer(request, *stored);
  }
  const auto file = scanned_file(state, request.arg("path") ? json(*request.arg("path")) : json());
  if (!file) return web::Response::error(403, kCleanerOutsideScan);
  return api::intake_api::file_answer(request, *file);
}

namespace {

web::Response cleaner_scan(CleanerState& state, web::Request& req) {
  const json body = req.json_object();
  // The presence of "files" alone decides, whatever its value: a body with "files": null is
  // refused as an empty selection and does not fall back to "folder".
  if (const auto it = body.find("files"); it != body.end()) return answer(scan_selection(state, *it));
  return answer(scan_folder_request(state, body.contains("folder") ? body["folder"] : json()));
}

// The rows of an application, in the order of its items: each refusal of the filing check
// where it stood, the applied items' rows in between.
ordered_json applied_rows(const Filing& checked, const std::vector<tagfiles::ResultRow>& applied) {
  ordered_json results = ordered_json::array();
  std::size_t next = 0;
  // For three items of which the second was refused, refusals holds empty, row, empty and applied
  // holds two rows: the answer is applied[0], the refusal, applied[1]. Only an empty entry moves
  // next forward.
  for (const auto& refusal : checked.refusals) {
    if (refusal) {
      results.push_back(result_row_form(*refusal));
    } else if (next < applied.size()) {
      results.push_back(result_row_form(applied[next++]));
    }
  }
  return results;
}

web::Response cleaner_apply(CleanerState& state, web::Request& req) {
  // A body that is not JSON is refused before anything else is looked at.
  const json body = req.json_object();
  // This one snapshot serves the whole request, so a scan that ends during the run does not change
  // which files the batch may touch.
  const auto scope = state.scope();
  if (!scope) return web::Response::error(409, kCleanerNoScan);
  const auto items_it = body.find("items");
  if (items_it == body.end() || !items_it->is_array() ||
      !std::all_of(items_it->begin(), items_it->end(), [](const json& i) { return i.is_object(); }))
    return web::Response::error(400, kCleanerBadItems);
  const std::size_t handled = std::min(items_it->size(), tagfiles::MAX_FILES);
  // The items are copied after the cut to MAX_FILES; those beyond it are neither checked nor
  // applied and have no row in the answer.
  const std::vector<json> items(items_it->begin(), items_it->begin() + static_cast<std::ptrdiff_t>(handled));
  Filing checked = filing(state, items);
  const auto applied = tagfiles::apply_changes(*scope, checked.to_apply, state.journal);
  return web::Response::json(ordered_json{{"results", applied_rows(checked, applied)}});
}

web::Response cleaner_advise(CleanerState& state, web::Request& req) {
  return answer(advise_request(state, req.json_object()));
}

web::Response cleaner_identify(CleanerState& state, web::Request& req) {
  return answer(identify_request(state, req.json_object()));
}

web::Response cleaner_lookup(CleanerState& state, web::Request& req) {
  return answer(lookup_request(state, req.json_object()));
}

web::Response cleaner_undo(CleanerState& state, web::Request&) {
  try {
    // The undo reads the journal that apply_changes was given, so it does not depend on the
    // current scope.
    return web::Response::json(ordered_json{{"restored", tagfiles::undo_last(state.journal)}});
  } catch (const tagfiles::JournalUnreadable& e) {
    return web::Response::error(500, e.what());
  }
}

}  // namespace

// The handlers capture state by reference, so it must outlive the application's routes.
void register_cleaner_routes(web::Application& app, CleanerState& state) {
  app.route("/api/cleaner/scan", {"POST"}, "cleaner_scan",
            [&state](web::Request& req) { return cleaner_scan(state, req); });
  app.route("/api/cleaner/apply", {"POST"}, "cleaner_apply",
            [&state](web::Request& req) { return cleaner_apply(state, req); });
  app.route("/api/cleaner/advise", {"POST"}, "cleaner_advise",
            [&state](web::Request& req) { return cleaner_advise(state, req); });
  app.route("/api/local-audio", {"GET"}, "local_audio", [&state](web::Request& req) { return local_audio(state, req); });
  app.route("/api/cleaner/identify", {"POST"}, "cleaner_identify",
            [&state](web::Request& req) { return cleaner_identify(state, req); });
  app.route("/api/cleaner/lookup", {"POST"}, "cleaner_lookup",
            [&state](web::Request& req) { return cleaner_lookup(state, req); });
  app.route("/api/cleaner/undo", {"POST"}, "cleaner_undo",
            [&state](web::Request& req) { return cleaner_undo(state, req); });
}

}  // namespace app
