// Lexicon DJ as a source of the set studio: the four studio functions of the Lexicon
// integration turned into the studio's records and errors.
#include <nlohmann/json.hpp>

#include "api/lexicon_api.hpp"
#include "api/studio_api.hpp"

namespace api::studio_api {
namespace {

namespace lexicon = tessera::lexicon;

// The studio answers an unreadable Lexicon 503 as it does rekordbox; left as it is, the
// integration's error would be taken for an invalid value (400).
template <class F>
auto unavailable_as_source(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const lexicon::LexiconUnavailable& e) {
    throw SourceUnavailable(e.what());
  }
}

std::string stamp_text(const std::optional<lexicon::Stamp>& stamp) {
  if (!stamp) return "null";
  return std::to_string(stamp->device) + ":" + std::to_string(stamp->inode) + ":" + std::to_string(stamp->size) + ":" +
         std::to_string(stamp->modified_ns) + ":" + std::to_string(stamp->changed_ns);
}

}  // namespace

LexiconSource lexicon_source(std::shared_ptr<lexicon_api::LexiconCache> cache) {
  LexiconSource source;
  source.signature = [cache] {
    const auto s = api::studio_signature(cache.get());
    return s.path + "|" + stamp_text(s.database) + "|" + stamp_text(s.wal);
  };
  source.tracks = [cache](const std::optional<std::string>& playlist) {
    return unavailable_as_source([&] {
      std::vector<tessera::studio::TrackInput> out;
      for (const auto& t : api::studio_tracks(playlist, cache.get())) {
        out.push_back(tessera::studio::track_input(lexicon_api::track_json(t)));
      }
      return out;
    });
  };
  source.sessions = [cache] {
    return unavailable_as_source([&] {
      std::vector<tessera::studio::PlayedSequence> out;
      const auto sessions = api::studio_sessions(cache.get());  // kept alive through the loop
      for (const auto& session : *sessions) out.push_back({session, {}});
      return out;
    });
  };
  source.resolve = [cache](const std::vector<std::string>& ids) {
    return unavailable_as_source([&] {
      const auto r = api::resolve_tracks(ids, cache.get());
      Resolution out;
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

}  // namespace api::studio_api
