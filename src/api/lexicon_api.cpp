/*
 * Turns a snapshot of the Lexicon library into JSON answers for three GET routes. Each handler
 * takes the snapshot from the shared LexiconCache, picks playlists or track ids out of it and
 * builds its records with the JSON functions that come first. The track and resolve routes also
 * take the cache's rekordbox index, to pair Lexicon tracks with rekordbox ones. Exceptions that
 * leave a handler go to lexicon_errors, which gives the Lexicon ones a status; catalog catches an
 * unavailable library itself.
 */
#include "api/lexicon_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "tessera/lexicon/listing.hpp"

namespace api {
namespace lexicon_api {
namespace {

namespace lexicon = tessera::lexicon;
using nlohmann::ordered_json;

// The empty alternative becomes JSON null; the others are converted as their own type, so a number
// is not turned into text.
ordered_json scalar_json(const lexicon::Scalar& v) {
  return std::visit(
      [](const auto& x) -> ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

}  // namespace

// ordered_json keeps the keys in the order written here, where plain nlohmann::json would sort
// them. The tracks handler appends two more keys to this object.
ordered_json track_json(const lexicon::LexiconTrack& t) {
  return ordered_json{{"id", t.id},
                      {"lexicon_id", scalar_json(t.lexicon_id)},
                      {"title", t.title},
                      {"artist", t.artist},
                      {"genre", t.genre},
                      {"rekordbox_origin_id", t.rekordbox_origin_id},
                      {"key", t.key},
                      {"bpm", scalar_json(t.bpm)},
                      {"energy", scalar_json(t.energy)},
                      {"path", t.path},
                      {"album", t.album},
                      {"label", t.label},
                      {"year", scalar_json(t.year)},
                      {"seconds", scalar_json(t.seconds)},
                      {"rating", scalar_json(t.rating)},
                      {"comment", t.comment},
                      {"tags", t.tags},
                      {"playlists", t.playlists}};
}

// A playlist without a parent gets an explicit null, so the key is present in every record. Both
// branches are wrapped in ordered_json because a conditional needs one common type.
ordered_json playlist_json(const lexicon::Playlist& p) {
  return ordered_json{{"id", p.id},
                      {"name", p.name},
                      {"parent_id", p.parent_id ? ordered_json(*p.parent_id) : ordered_json(nullptr)},
                      {"order", scalar_json(p.order)},
                      {"is_folder", p.is_folder},
                      {"is_smart", p.is_smart},
                      {"readable", p.readable},
                      {"count", p.count}};
}

ordered_json resolution_json(const lexicon::Resolution& r) {
  return ordered_json{{"track_ids", r.track_ids},       {"total", r.total},
                      {"matched", r.matched()},         {"unmatched", r.unmatched},
                      {"ambiguous", r.ambiguous},       {"complete", r.complete},
                      {"rekordbox_available", r.rekordbox_available}};
}

}  // namespace lexicon_api

namespace {

namespace lexicon = tessera::lexicon;
using services::LexiconCache;
using nlohmann::ordered_json;

// Rethrows the stored exception to sort it by type. A bad selection gives 422, an unavailable
// library 503 with a JSON body, and anything else nullopt, which leaves it unanswered here.
std::optional<web::Response> lexicon_errors(web::Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const lexicon::LexiconSelection& e) {
    return web::Response::error(422, e.what());
  } catch (const lexicon::LexiconUnavailable& e) {
    return web::Response::json(ordered_json{{"available", false}, {"error", e.what()}}, 503);
  } catch (...) {
    return std::nullopt;
  }
}

// A paging parameter: its default when absent, nothing when it is not a whole number.
std::optional<std::int64_t> paging(const web::Request& req, std::string_view name, std::int64_t fallback) {
  const auto raw = req.arg(name);
  if (!raw) return fallback;
  // Bad text gives nullopt and not the fallback, so the caller can tell limit=abc, which it
  // refuses, from a missing limit, which becomes 40.
  return base::text::parse_int(*raw);
}

web::Response catalog(LexiconCache& cache) {
  std::shared_ptr<const lexicon::Snapshot> snap;
  // Caught here because lexicon_errors would answer 503: the client gets the same keys as for a
  // readable library, with zero counts and an empty list, plus the error text.
  try {
    snap = cache.library();
  } catch (const lexicon::LexiconUnavailable& e) {
    return web::Response::json(ordered_json{{"available", false},
                                            {"library_id", nullptr},
                                            {"track_count", 0},
                                            {"playlist_count", 0},
                                            {"playlists", ordered_json::array()},
                                            {"error", e.what()}});
  }
  ordered_json playlists = ordered_json::array();
  std::size_t lists = 0;
  for (const auto& [id, p] : snap->playlists) {
    // Folders are left out of the count but stay in the array: two folders and five playlists give
    // a playlist_count of 5 and seven records.
    if (!p.is_folder) ++lists;
    playlists.push_back(lexicon_api::playlist_json(p));
  }
  return web::Response::json(ordered_json{{"available", true},
                                          {"library_id", snap->library_id},
                                          {"track_count", snap->tracks.size()},
                                          {"playlist_count", lists},
                                          {"playlists", std::move(playlists)}});
}

// Filters first and pages afterwards, so total counts the tracks left by the playlist and the
// search, not the rows sent. Rekordbox matching is done only for the rows of the page.
web::Response tracks(LexiconCache& cache, web::Request& req) {
  const auto offset = paging(req, "offset", 0);
  const auto limit = paging(req, "limit", kDefaultPage);
  // Both refusals come before the library is read. A value that is not a number gets kBadPaging,
  // one out of bounds kPageRange: limit=200 passes, 0 and 201 do not.
  if (!offset || !limit) return web::Response::error(400, kBadPaging);
  if (*offset < 0 || *limit < 1 || *limit > kLargestPage) return web::Response::error(400, kPageRange);

  const auto snap = cache.library();
  auto ids = lexicon::listed(*snap, req.arg("playlist").value_or(""));
  // The query is trimmed and casefolded to be compared with the cache's folded form of the same
  // snapshot. A query of spaces only becomes empty and filters nothing.
  const auto q = base::text::casefold(base::text::strip(req.arg("q").value_or("")));
  if (!q.empty()) lexicon::keep_found(ids, *cache.folded(snap), q);
  const auto index = cache.rekordbox_index();
  const auto n = static_cast<std::int64_t>(ids.size());
  // Clamping to n makes a page past the end empty instead of an error. With 95 ids, offset 80 and
  // limit 40 give rows 80 to 94; offset 200 gives 95 for both bounds and no row.
  const auto first = std::min(*offset, n);
  const auto last = std::min(*offset + *limit, n);
  ordered_json rows = ordered_json::array();
  for (auto i = first; i < last; ++i) {
    const auto& track = snap->tracks.at(*ids[static_cast<std::size_t>(i)]);
    const auto verdict = lexicon::match(&track, index.get());
    auto row = lexicon_api::track_json(track);
    row["rekordbox_id"] = verdict.rekordbox_id ? ordered_json(*verdict.rekordbox_id) : ordered_json(nullptr);
    row["match"] = verdict.label;
    rows.push_back(std::move(row));
  }
  return web::Response::json(
      ordered_json{{"tracks", std::move(rows)}, {"total", n}, {"offset", *offset}, {"limit", *limit}});
}

// One snapshot serves the lookup, the track order and the parents, so the answer describes a
// single state of the library.
web::Response resolve_playlist(LexiconCache& cache, web::Request& req) {
  const auto snap = cache.library();
  const auto& pid = req.view_arg("pid");
  const auto& playlist = snap->playlist(pid);
  const auto index = cache.rekordbox_index();
  auto body = lexicon_api::resolution_json(lexicon::resolve(*snap, snap->order.at(pid), index.get()));
  body["name"] = playlist.name;
  body["folder"] = snap->parents(pid);
  return web::Response::json(body);
}

}  // namespace

// Each handler captures the shared_ptr by value, so the cache lives as long as the routes. A null
// pointer must be replaced before the lambdas copy it.
web::RouteGroup lexicon_bp(std::shared_ptr<LexiconCache> cache) {
  if (!cache) cache = std::make_shared<LexiconCache>();
  web::RouteGroup group("lexicon", "/api/lexicon");
  group.on_error(lexicon_errors);
  group.get("/catalog", "catalog", [cache](web::Request&) { return catalog(*cache); });
  group.get("/tracks", "tracks", [cache](web::Request& req) { return tracks(*cache, req); });
  group.get("/playlist/<pid>/resolve", "resolve_playlist",
            [cache](web::Request& req) { return resolve_playlist(*cache, req); });
  return group;
}

}  // namespace api
