/*
 * Turns a snapshot into the track ids to show, narrowed by a search. Case folding is done for the
 * whole snapshot into a separate table, so a search only scans that table. The id lists hold
 * pointers into the snapshot, which must outlive them.
 */
#include "tessera/lexicon/listing.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tessera::lexicon {

FoldedTexts folded_texts(const Snapshot& snapshot) {
  FoldedTexts texts;
  texts.reserve(snapshot.tracks.size());
  for (const auto& [id, t] : snapshot.tracks) {
    std::vector<std::string> fields{base::text::casefold(t.title), base::text::casefold(t.artist),
                                    base::text::casefold(t.genre)};
    for (const auto& tag : t.tags) fields.push_back(base::text::casefold(tag));
    texts.emplace(id, std::move(fields));
  }
  return texts;
}

std::vector<const std::string*> listed(const Snapshot& snapshot, std::string_view playlist) {
  std::vector<const std::string*> ids;
  if (!playlist.empty()) {
    // Called for its refusals alone: an absent playlist, a folder or a smart list throws here,
    // before any order is read.
    snapshot.playlist(playlist);
    for (const auto& id : snapshot.order.at(playlist)) ids.push_back(&id);
  } else {
    ids.reserve(snapshot.tracks.size());
    for (const auto& [id, t] : snapshot.tracks) ids.push_back(&id);
  }
  return ids;
}

void keep_found(std::vector<const std::string*>& ids, const FoldedTexts& texts, std::string_view folded_query) {
  std::erase_if(ids, [&](const std::string* id) {
    const auto& fields = texts.at(*id);
    return std::none_of(fields.begin(), fields.end(),
                        [&](const std::string& f) { return f.find(folded_query) != std::string::npos; });
  });
}

}  // namespace tessera::lexicon
