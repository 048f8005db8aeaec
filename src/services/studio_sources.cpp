/*
 * Turns two kinds of library into the studio's track rows. lexicon_source bundles its readers over
 * one shared cache, while catalogue_rows reads a rekordbox catalogue, whole or for one playlist.
 * Both end in an input_of overload, which passes tempo, energy and length through the studio's
 * `number`, so one conversion serves both sources.
 */
#include "services/studio_sources.hpp"

#include <algorithm>
#include <thread>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "tessera/core/tache.hpp"

namespace services {
namespace {

namespace lexicon = tessera::lexicon;
using nlohmann::ordered_json;

// The studio answers an unreadable Lexicon 503 as it does rekordbox; left as it is, the
// reader's error would be taken for an invalid value (400).
template <class F>
auto unavailable_as_source(F&& work) -> decltype(work()) {
  // Only LexiconUnavailable is converted; any other exception leaves unchanged.
  try {
    return work();
  } catch (const lexicon::LexiconUnavailable& e) {
    throw SourceUnavailable(e.what());
  }
}

// A missing stamp gives "null", which no real stamp can equal, so a file that appears or goes
// changes the signature. The colons keep neighbouring numbers apart: device 1, inode 20, size 300
// and times 4 and 5 give "1:20:300:4:5".
std::string stamp_text(const std::optional<lexicon::Stamp>& stamp) {
  if (!stamp) return "null";
  return std::to_string(stamp->device) + ":" + std::to_string(stamp->inode) + ":" + std::to_string(stamp->size) + ":" +
         std::to_string(stamp->modified_ns) + ":" + std::to_string(stamp->changed_ns);
}

double number_of(const lexicon::Scalar& value) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // An absent value is passed as JSON null explicitly, so `number` settles that case too.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return tessera::studio::number(ordered_json(nullptr));
        } else {
          return tessera::studio::number(ordered_json(x));
        }
      },
      value);
}

}  // namespace

LexiconSource lexicon_source(std::shared_ptr<LexiconCache> cache) {
  // Each lambda below holds its own copy of this pointer, so the cache lives on even when a caller
  // keeps only some of the functions.
  if (!cache) cache = std::make_shared<LexiconCache>();
  LexiconSource source;
  // The path is part of the text, so a switch to another database shows. The write-ahead log has
  // its own stamp because SQLite can commit there while the main file stays the same.
  source.signature = [cache] {
    const auto s = studio_signature(*cache);
    return s.path + "|" + stamp_text(s.database) + "|" + stamp_text(s.wal);
  };
  source.tracks = [cache](const std::optional<std::string>& playlist) {
    return unavailable_as_source([&] {
      std::vector<tessera::studio::TrackInput> out;
      for (const auto& t : studio_tracks(playlist, *cache)) out.push_back(input_of(t));
      return out;
    });
  };
  source.sessions = [cache] {
    return unavailable_as_source([&] {
      std::vector<tessera::studio::PlayedSequence> out;
      const auto sessions = studio_sessions(*cache);  // kept alive through the loop
      for (const auto& session : *sessions) out.push_back({session, {}});
      return out;
    });
  };
  source.resolve = [cache](const std::vector<std::string>& ids) {
    return unavailable_as_source([&] {
      const auto r = resolve_tracks(ids, *cache);
      StudioResolution out;
      out.track_ids = r.track_ids;
      out.total = static_cast<std::int64_t>(r.total);
      out.matched = static_cast<std::int64_t>(r.matched());
      out.unmatched = static_cast<std::int64_t>(r.unmatched);
      out.ambiguous = static_cast<std::int64_t>(r.ambiguous);
      out.rekordbox_available = r.rekordbox_available;
      out.complete = r.complete;
      return out;
    });
  };
  return source;
}

tessera::studio::TrackInput input_of(const lexicon::LexiconTrack& track) {
  tessera::studio::TrackInput in;
  in.id = track.id;
  in.title = track.title;
  in.artist = track.artist;
  in.genre = track.genre;
  in.key = track.key;
  in.path = track.path;
  in.bpm = number_of(track.bpm);
  in.energy = number_of(track.energy);
  in.seconds = number_of(track.seconds);
  // Only whether the track is in a playlist is kept, not which ones.
  in.in_playlists = !track.playlists.empty();
  in.tags = track.tags;
  return in;
}

// Unlike the Lexicon overload, this one doesn't set `tags`, which keep their default.
tessera::studio::TrackInput input_of(const tessera::manage::CatalogTrack& track) {
  using tessera::manage::text_of;
  tessera::studio::TrackInput in;
  in.id = track.id;
  in.title = text_of(track.title);
  in.artist = text_of(track.artist);
  in.genre = text_of(track.genre);
  in.key = text_of(track.key);
  in.path = text_of(track.path);
  in.bpm = tessera::studio::number(ordered_json(track.bpm));
  in.energy = tessera::studio::number(ordered_json(track.energy));
  in.seconds = tessera::studio::number(tessera::manage::json_of<ordered_json>(track.seconds));
  in.in_playlists = !track.playlists.empty();
  return in;
}

std::vector<tessera::studio::TrackInput> catalogue_rows(const tessera::manage::Catalog& catalog,
                                                        const std::string& playlist) {
  std::vector<tessera::studio::TrackInput> out;
  if (playlist.empty()) {
    // Each record is read on its own: the whole collection is shared out between a few threads.
    constexpr std::size_t kThreads = 4;
    std::vector<const tessera::manage::CatalogTrack*> records;
    records.reserve(catalog.tracks.size());
    // Pointers are gathered in the catalogue's order so that a worker can reach record i directly;
    // the catalogue must stay unchanged until the threads finish.
    for (const auto& [id, record] : catalog.tracks) records.push_back(&record);
    // Sized before the threads start, so each writes only its own slot and needs no lock.
    // Appending instead would race and make the order depend on timing.
    out.resize(records.size());
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1: 0 gives
    // one thread, 2 gives two and 16 gives four.
    const std::size_t threads = std::min<std::size_t>(kThreads, std::max(1u, std::thread::hardware_concurrency()));
    tessera::tache::each_index(records.size(), threads,
                               [&](std::size_t i, std::size_t) { out[i] = input_of(*records[i]); });
    return out;
  }
  // An unknown id or a folder's is refused rather than answered with an empty list; a plain
  // playlist without entries passes and gives no rows.
  const bool plain = std::any_of(catalog.nodes.begin(), catalog.nodes.end(),
                                 [&](const tessera::manage::Node& n) { return n.id == playlist && !n.is_folder; });
  if (!plain) throw tessera::studio::Invalid(std::string(kPlaylistGone));
  if (const auto* entries = catalog.entries.find(playlist)) {
    for (const auto& id : *entries) {
      // Entries without a track record are skipped, and repeats are kept in playlist order:
      // entries 7, 9, 7 with no record for 9 give two rows for 7.
      if (const auto* record = catalog.tracks.find(id)) out.push_back(input_of(*record));
    }
  }
  return out;
}

}  // namespace services
