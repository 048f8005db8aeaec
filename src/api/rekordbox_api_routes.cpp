// The routes of the group "rekordbox": the library tree and the filing settings, the
// suggestions page, the refinement of one track, the filing targets, the language
// model's opinion on one track, and applying and undoing a filing.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "api/rekordbox_forms.hpp"
#include "api/unavailable.hpp"
#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/filing/filing_plan.hpp"
#include "tessera/filing/rangement.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/online/lookup.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "services/collection.hpp"
#include "services/filing_actions.hpp"
#include "services/filing_settings.hpp"
#include "services/filing_suggestions.hpp"
#include "services/own_writes.hpp"

namespace api {

namespace {

namespace rekordbox = tessera::rekordbox;
namespace rangement = tessera::rangement;
using nlohmann::ordered_json;
using rekordbox_api::World;
using web::Request;
using web::Response;
using Json = nlohmann::json;

inline constexpr std::string_view kBadFolders = "Liste de dossiers invalide.";
inline constexpr std::string_view kBadChoice = "Choix de playlists invalide.";
inline constexpr std::string_view kBadPage = "Paquet invalide.";
inline constexpr std::string_view kUnknownTrack = "Morceau introuvable dans Rekordbox.";
inline constexpr std::string_view kBadFiling = "Rangement invalide : morceau ou playlist inconnus.";

// Fills the seams the caller left empty, in the order they depend on each other: database comes
// before the collection, which is made from its path, and the collection before library, sound and
// prepared, whose lambdas capture it. A seam already given is kept as it is, except restore_world,
// which is wrapped.
World with_defaults(World w) {
  if (!w.database) w.database = [] { return rekordbox::REKORDBOX_DB(); };
  if (!w.backup_dir) w.backup_dir = [] { return tessera::rbwrite::BACKUP_DIR(); };
  if (!w.collection) w.collection = std::make_shared<services::Collection>(w.database());
  if (!w.library) w.library = [collection = w.collection] { return collection->library(); };
  if (!w.sound) {
    w.sound = [collection = w.collection](const Library& library) { return collection->sound_index(&library); };
  }
  if (!w.prepared) {
    w.prepared = [collection = w.collection](std::shared_ptr<const Library> library) {
      return collection->prepared(std::move(library));
    };
  }
  if (!w.verdicts) w.verdicts = std::make_shared<services::Verdicts>();
  // Done whether or not a restore world was given, and only once the collection is certain to be
  // set: the undo's restore then goes through the wrapper that notes it on this collection as the
  // group's own write.
  w.restore_world = services::noting_own_writes(std::move(w.restore_world), w.collection);
  if (!w.find_info) {
    w.find_info = [](const std::string& artist, const std::string& title) {
      return tessera::lookup::find_info(artist, title);
    };
  }
  return w;
}

Response answer(const ordered_json& body, int status = 200) { return Response::json(body, status); }

// A request value's truth as the page's script means it: absent, null, false, 0, "", []
// and {} are false.
bool truth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The text a request value stands for: a text as it is, a number in its decimal form.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned goes first because is_number_integer is also true for unsigned values: read as
  // signed, 18446744073709551615 would be written as -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return base::jsontext::float_repr(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // A missing member reaches this line as null, so filing_choices looks up an item without an id
  // as the text "None", which is refused unless a track has that id.
  if (value.is_null()) return "None";
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

// Gives a reference into body, or to one shared null when the key is missing or body is not an
// object, so callers can test the value without a separate check for absence. The body must
// outlive the reference, which is why the handlers keep it in a local.
const Json& member(const Json& body, const char* key) {
  static const Json null_value;
  const auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

// A paging value as a whole number: false values give `fallback`, numbers are cut toward
// zero, texts must spell a whole number; anything else is refused.
std::optional<std::int64_t> whole(const Json& value, std::int64_t fallback) {
  // The number 0 takes the fallback as well, so a limit of 0 means a full page of 200. A limit of
  // 0.5 passes this test, is cut to 0 further down and is then raised to 1 by suggest_for_source.
  if (!truth(value)) return fallback;
  if (value.is_boolean()) return 1;
  if (value.is_number_unsigned()) {
    // The parser stores whole numbers without a minus sign as unsigned. One above the signed limit
    // is held at that limit, so a huge offset points past the end of the list instead of turning
    // negative and being read as 0.
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double x = std::trunc(value.get<double>());
    if (!std::isfinite(x)) return std::nullopt;
    // The bounds sit just inside the 64-bit limits, about 9.223e18, because converting a double
    // outside the integer's range is undefined in C++. A value such as 1e19 is held at the largest
    // integer, while -3.7, already cut to -3, takes the plain conversion.
    if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
  }
  if (!value.is_string()) return std::nullopt;
  return base::text::parse_int(value.get_ref<const std::string&>());
}

// A request value that an int holds: whole numbers in its range only (a year that no int
// holds is no year).
std::optional<int> int_member(const Json& value) {
  if (value.is_number_unsigned()) {
    // Both outcomes return here, so the test below sees signed values only. The year 2024 passes;
    // 3000000000, 2024.0 and the text "2024" give nothing.
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
      value.get<std::int64_t>() <= std::numeric_limits<int>::max()) {
    return static_cast<int>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string signature_of(const World& world) { return tessera::rekordbox::signature_text(world.database()); }

Response signature(const World& world) {
  const std::string text = signature_of(world);
  // The signature is a text in both cases: the word null stands for a library that gives none, and
  // available is then false.
  return answer({{"available", text != "null"}, {"signature", text}});
}

// ---------------------------------------------------------------------------
// Library tree and settings

Response library_tree(const World& world) {
  // The shared pointer keeps this one library alive for the whole answer, so the index, the
  // targets and the rows are worked out from the same one even if the collection loads another
  // meanwhile.
  const auto library = world.library();
  const auto excluded = services::excluded_folders();
  const auto targets = services::target_playlists(*library, excluded);
  const rekordbox::PlaylistIndex index(*library);
  const std::string signature = signature_of(world);

  ordered_json playlists = ordered_json::array();
  for (const auto& p : library->playlists) {
    playlists.push_back({{"id", p.id},
                         {"name", p.name},
                         {"parent_id", p.parent_id},
                         {"is_folder", p.is_folder},
                         {"order", p.order},
                         {"count", p.count},
                         {"folder", index.folder_of(p.id)},
                         {"is_target", !p.is_folder && targets.count(p.id) != 0}});
  }
  ordered_json folders = ordered_json::array();
  for (const auto& folder : services::tree_folders(*library, excluded, targets)) {
    folders.push_back({{"name", folder.name}, {"excluded", folder.excluded}});
  }
  // The whole unsorted list is built for its size alone. suggest_for_source makes the same call
  // with the same source by default, so this count and that route's total follow one rule.
  const auto unsorted = services::listed_tracks(*library, world.prepared(library), targets, std::string(services::UNSORTED_SOURCE));
  return answer({{"signature", signature},
                 {"track_count", library->tracks.size()},
                 {"playlists", std::move(playlists)},
                 {"folders", std::move(folders)},
                 {"choix_fait", services::choice_made()},
                 {"unsorted_count", unsorted.size()}});
}

Response save_excluded_folders(const World& world, const Request& req) {
  const Json body = req.json_object();
  const Json& received = member(body, "excluded_folders");
  // An empty list passes, as all_of holds for no elements, and is saved as no excluded folder. One
  // name that is not text refuses the whole list before the conversion to strings, which would
  // throw on it.
  if (!received.is_array() ||
      !std::all_of(received.begin(), received.end(), [](const Json& name) { return name.is_string(); })) {
    return Response::error(400, kBadFolders);
  }
  const auto names = received.get<std::vector<std::string>>();
  services::save_excluded_folders(names, world.library);
  return answer({{"excluded_folders", names}});
}

// Lists the playlists, folders left out, with their ticks. A saved choice decides coche by itself:
// a playlist it does not name is unticked even when pre is true. Until a choice is saved, coche
// equals pre.
Response playlist_choice_screen(const World& world) {
  const auto library = world.library();
  const auto events = services::event_playlists(*library);
  const auto excluded = services::excluded_folders();
  const auto preselection = rangement::pre_cocher(*library, events, excluded);
  const auto choice = services::playlist_choice(*library);
  ordered_json playlists = ordered_json::array();
  for (const auto& p : library->playlists) {
    if (p.is_folder) continue;
    const auto* pre = preselection.find(p.id);
    const bool pre_ticked = pre != nullptr && pre->ticked;
    const bool* chosen = choice ? choice->find(p.id) : nullptr;
    ordered_json path = ordered_json::array();
    for (const auto& name : rangement::chemin(*library, p.id)) path.push_back(name);
    playlists.push_back({{"playlist_id", p.id},
                         {"name", p.name},
                         {"chemin", std::move(path)},
                         {"count", p.count},
                         {"coche", choice ? (chosen != nullptr && *chosen) : pre_ticked},
                         {"pre", pre_ticked},
                         {"raison", pre != nullptr ? pre->raison : std::string()},
                         {"evenement", events.count(p.id) != 0}});
  }
  // avant, the number of playlists that are targets at present, is given until a choice is saved
  // and is null afterwards.
  return answer({{"choix_fait", choice.has_value()},
                 {"playlists", std::move(playlists)},
                 {"avant", choice ? ordered_json(nullptr) : ordered_json(services::target_playlists(*library, excluded).size())}});
}

Response save_playlist_choice(const World& world, const Request& req) {
  req.json_object();  // refuses a body that is not sent as JSON
  // Read again keeping the members' order: the stored choice keeps the request's order.
  ordered_json body = base::jsontext::parse<ordered_json>(req.body, false);
  // A body that is no object becomes an empty one, so it ends in the same 400 as a missing
  // playlists member.
  if (!body.is_object()) body = ordered_json::object();
  const auto found = body.find("playlists");
  const ordered_json received = found != body.end() ? *found : ordered_json(nullptr);
  if (!received.is_object()) return Response::error(400, kBadChoice);
  // The values are checked before anything is stored, so one that is not true or false leaves the
  // saved choice untouched. An empty object passes and is saved as a choice that names no
  // playlist.
  for (const auto& [id, value] : received.items()) {
    if (!value.is_boolean()) return Response::error(400, kBadChoice);
  }
  base::OrderedMap<bool> chosen;
  for (const auto& [id, value] : received.items()) chosen.insert_or_assign(id, value.get<bool>());
  const auto targets = services::save_playlist_choice(*world.library(), chosen);
  return answer({{"choix_fait", true}, {"cibles", targets.size()}});
}

Response filing_targets(const World& world) {
  const auto library = world.library();
  const auto filing = services::filing_playlists(*library);
  const rekordbox::PlaylistIndex index(*library);
  ordered_json out = ordered_json::array();
  for (const auto& p : library->playlists) {
    if (p.is_folder || filing.count(p.id) == 0) continue;
    const auto destination = tessera::filing::playlist_folder(*library, p.id, tessera::filing::PLAYLISTS_ROOT());
    out.push_back({{"playlist_id", p.id},
                   {"name", p.name},
                   {"folder", index.folder_of(p.id)},
                   {"destination", destination ? destination->string() : std::string()}});
  }
  return answer({{"playlists", std::move(out)}});
}

// ---------------------------------------------------------------------------
// Suggestions

// A track's row: its JSON form and what the page shows with it.
ordered_json row_json(const tessera::playlists::Track& track, services::RowFacts facts) {
  ordered_json row = rekordbox_forms::track_json(track);
  row["playable"] = facts.playable;
  row["playlists"] = std::move(facts.playlists);
  // Set before the loop so that a track without proposals still has the member, as an empty list.
  row["suggestions"] = ordered_json::array();
  for (const auto& proposal : facts.suggestions) row["suggestions"].push_back(rekordbox_forms::proposal_json(proposal));
  row["weak"] = facts.weak;
  return row;
}

// The row of a single track, made without suggestion_rows and so without the sur member that
// suggest_for_source adds.
ordered_json filing_row(const services::Page& page, const tessera::playlists::Track& track) {
  return row_json(track, services::row_facts(page, track));
}

// Checks the request before the library is loaded. The list of tracks is built whole, for its
// total, but rows are worked out only for the page asked for.
Response suggest_for_source(const World& world, const Request& req) {
  const Json body = req.json_object();
  const Json& source_value = member(body, "source");
  const std::string source = truth(source_value) ? as_text(source_value) : std::string(services::UNSORTED_SOURCE);
  const auto offset_read = whole(member(body, "offset"), 0);
  const auto limit_read = whole(member(body, "limit"), static_cast<std::int64_t>(MAX_ROWS));
  if (!offset_read || !limit_read) return Response::error(400, kBadPage);
  // A negative offset counts as 0 and the limit is held between 1 and 200: a limit of 1000 gives
  // 200, and -5 gives 1.
  const std::int64_t offset = std::max<std::int64_t>(0, *offset_read);
  const std::int64_t limit = std::max<std::int64_t>(1, std::min<std::int64_t>(*limit_read, MAX_ROWS));

  const auto library = world.library();
  const services::SnapshotParts parts = services::snapshot_parts(library, world.sound, world.prepared);
  const auto targets = services::target_playlists(*library, services::excluded_folders());
  const auto listed = services::listed_tracks(*library, parts.prepared, targets, source);
  // The page receives a plain pointer to the sound index, which parts owns, so parts must stay in
  // scope until suggestion_rows has run.
  const services::Page page = services::make_page(library, parts.prepared, targets, parts.index.get());

  // An offset past the end is brought back to the list's size: with 120 tracks and offset 500,
  // first and last are both 120 and the range is empty, while the answer still carries total 120
  // and offset 500. With offset 100 and limit 50, last is 120 and the range holds 20 tracks.
  const auto first = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(listed.size())));
  const auto last = std::min(listed.size(), first + static_cast<std::size_t>(limit));
  auto computed = services::suggestion_rows(page, listed, first, last);
  ordered_json rows = ordered_json::array();
  for (auto& row : computed) {
    ordered_json json = row_json(*row.track, std::move(row.facts));
    json["sur"] = row.sure;
    rows.push_back(std::move(json));
  }
  return answer({{"rows", std::move(rows)}, {"total", listed.size()}, {"offset", offset}});
}

// ---------------------------------------------------------------------------
// Refining one track

Response refine(const World& world, const Request& req) {
  const Json body = req.json_object();
  const Json& id_value = member(body, "id");
  const std::string id = truth(id_value) ? as_text(id_value) : std::string();
  const auto library = world.library();
  // The pointer leads into library, so the shared pointer must be held through the online lookup,
  // which may take seconds.
  const auto* track = library->tracks.find(id);
  if (track == nullptr) return Response::error(404, kUnknownTrack);

  // The cleaned names serve the lookup only: the row keeps the track's own.
  const auto names = tessera::cleaner::propose(track->artist, track->title, "");
  std::optional<tessera::lookup::TrackInfo> found;
  std::optional<std::string> unreachable;
  // Both names are needed: if either comes back empty, no service is called and the answer is
  // found false, with the row of the track as it stands.
  if (!names.artist.empty() && !names.title.empty()) {
    try {
      found = world.find_info(names.artist, names.title);
    } catch (const tessera::lookup::ServicesUnreachable& e) {
      unreachable = e.what();
    }
  }

  // Without the sound ranking: the row is remade for the facts that changed.
  const services::Page page = services::make_page(library, world.prepared(library),
                                                  services::target_playlists(*library, services::excluded_folders()), nullptr);
  // Offline the online part failed, but the suggestions worked out locally still hold.
  if (unreachable) {
    return answer({{"error", *unreachable}, {"found", false}, {"row", filing_row(page, *track)}}, 502);
  }
  if (!found) return answer({{"found", false}, {"row", filing_row(page, *track)}});
  // The row is built from what refined_track returns, as the library's own track is const here.
  // source falls back to year_source when the facts name no source of their own.
  return answer({{"found", true},
                 {"source", !found->source.empty() ? found->source : found->year_source},
                 {"row", filing_row(page, services::refined_track(*track, *found))}});
}

// The language model's opinion on one track, with the genre and year the body proposes
// (the refinement found them; services::asked_track); the copy's key keeps its cached
// opinion apart from the plain track's.
Response judge_one(const World& world, const Request& req) {
  const Json body = req.json_object();
  const Json& id_value = member(body, "id");
  const std::string id = truth(id_value) ? as_text(id_value) : std::string();
  const auto library = world.library();
  const auto* track = library->tracks.find(id);
  if (track == nullptr) return Response::error(404, kUnknownTrack);
  const Json& genre = member(body, "genre");
  // A genre that is not text and a year that no int holds are dropped, not answered with 400: the
  // question is still asked.
  const auto asked = services::asked_track(*track, genre.is_string() ? std::optional(genre.get<std::string>()) : std::nullopt,
                                           int_member(member(body, "year")));
  return answer(rekordbox_api::opinion(*library, asked, world));
}

// ---------------------------------------------------------------------------
// Applying and undoing a filing

// The page's filing choices: each a track of the library and one of the filing playlists,
// with the proposal the page showed for it ("" when none); nothing when the list is empty
// or one item is not such a choice.
std::optional<std::vector<rangement::FilingChoice>> filing_choices(const Json& items, const rekordbox::Library& library,
                                                                   const std::set<std::string>& allowed) {
  if (!items.is_array() || items.empty()) return std::nullopt;
  std::vector<rangement::FilingChoice> choices;
  // All or nothing: the first item that is no object, or that names an unknown track or a playlist
  // outside allowed, drops the whole list, so no part of a bad request reaches the write.
  for (const auto& item : items) {
    if (!item.is_object()) return std::nullopt;
    rangement::FilingChoice choice{as_text(member(item, "id")), as_text(member(item, "playlist_id")), ""};
    if (!library.tracks.contains(choice.track_id) || allowed.count(choice.playlist_id) == 0) return std::nullopt;
    const Json& proposed = member(item, "proposee");
    if (proposed.is_string()) choice.proposee = proposed.get<std::string>();
    choices.push_back(std::move(choice));
  }
  return choices;
}

// "added": the playlists written, in the plan's order, each with its folder and the titles
// of the tracks it received (a track's id when the library does not hold it).
ordered_json added_form(const rekordbox::Library& library, const rangement::FilingPlan& plan,
                        const tessera::rbops::Tracklists& written) {
  const rekordbox::PlaylistIndex index(library);
  ordered_json added = ordered_json::array();
  // The plan gives the order and the write's result gives the content: a planned playlist missing
  // from the result is skipped, and only the tracks the result reports are listed.
  for (const auto& [playlist_id, planned] : plan.playlists) {
    const auto found = written.find(playlist_id);
    if (found == written.end()) continue;
    const auto* playlist = index.find(playlist_id);
    ordered_json titles = ordered_json::array();
    for (const auto& id : found->second) {
      const auto* track = library.tracks.find(id);
      titles.push_back(track != nullptr ? track->title : id);
    }
    added.push_back({{"playlist", playlist != nullptr ? playlist->name : playlist_id},
                     {"folder", index.folder_of(playlist_id)},
                     {"tracks", std::move(titles)}});
  }
  return added;
}

Response apply_filing(const World& world, const Request& req) {
  const Json body = req.json_object();
  const auto library = world.library();
  const auto choices = filing_choices(member(body, "items"), *library, services::filing_playlists(*library));
  if (!choices) return Response::error(400, kBadFiling);
  services::AppliedFiling applied;
  try {
    // The service receives the same library the choices were checked against. A refused write
    // answers 409 here; other exceptions go on to the group's error handler.
    applied = services::apply_filing(*library, *choices, MAX_ROWS,
                                    {world.database, world.backup_dir, world.batch_world, world.collection});
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return Response::error(409, e.what());
  }
  const auto& plan = applied.plan;
  ordered_json out{{"added", added_form(*library, plan, applied.written.added)}};
  // More items than one filing takes: the page is told which ones wait for the next.
  if (!plan.left_out.empty()) {
    out["not_applied"] = ordered_json::array();
    for (const auto& choice : plan.left_out)
      out["not_applied"].push_back({{"id", choice.track_id}, {"playlist_id", choice.playlist_id}});
  }
  return answer(out);
}

// Success is told only by the absence of an exception. File system failures answer 409 like a
// refusal, since std::filesystem::filesystem_error derives from std::system_error.
Response undo_filing(const World& world) {
  try {
    services::undo_last_write({world.database, world.backup_dir, world.restore_world});
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return Response::error(409, e.what());
  } catch (const std::system_error& e) {
    return Response::error(409, e.what());
  }
  return answer({{"restored", true}});
}

}  // namespace


// with_defaults runs once, when the group is built, not per request. The filled world becomes one
// const object that the handlers share, each through its own shared pointer, so it lives as long
// as the last of them.
web::RouteGroup rekordbox_bp(rekordbox_api::World given) {
  auto world = std::make_shared<const World>(with_defaults(std::move(given)));
  web::RouteGroup group("rekordbox", "/api/rekordbox");
  group.on_error(unavailable_handler);
  group.get("/signature", "signature", [world](Request&) { return signature(*world); });
  group.get("/library", "library_tree", [world](Request&) { return library_tree(*world); });
  group.post("/settings", "save_settings", [world](Request& req) { return save_excluded_folders(*world, req); });
  group.get("/choix", "playlist_choice_screen", [world](Request&) { return playlist_choice_screen(*world); });
  group.post("/choix", "save_playlist_choice", [world](Request& req) { return save_playlist_choice(*world, req); });
  group.post("/suggest", "suggest_for_source", [world](Request& req) { return suggest_for_source(*world, req); });
  group.post("/refine", "refine", [world](Request& req) { return refine(*world, req); });
  group.get("/targets", "filing_targets", [world](Request&) { return filing_targets(*world); });
  group.post("/judge", "judge_one", [world](Request& req) { return judge_one(*world, req); });
  group.post("/apply", "apply_filing", [world](Request& req) { return apply_filing(*world, req); });
  group.post("/undo", "undo_filing", [world](Request&) { return undo_filing(*world); });
  return group;
}

}  // namespace api
