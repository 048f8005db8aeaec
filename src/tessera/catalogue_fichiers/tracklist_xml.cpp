// The rekordbox and Traktor XML reader: a collection read as its elements come, the
// playlists' keys resolved at the end.
#include <span>
#include <string>
#include <string_view>

#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "tessera/catalogue_fichiers/tracklist_internal.hpp"
#include "tessera/catalogue_fichiers/xml_stream.hpp"

namespace tessera::catalogue_fichiers::detail {

void XmlReading::finish() {
  // The order of the checks decides the message: malformed XML is reported first, then a foreign
  // root, then too many tracks.
  if (!scanner_.finish() || scanner_.roots() != 1) throw InputError(std::string(kXmlUnreadableMessage));
  if (root_ == Root::kOther) throw InputError(std::string(kXmlRootMessage));
  if (too_many_) throw InputError(std::string(kTooManyTracksMessage));
  // keys_ and reading.playlists grow together in start, so p names the same playlist in both.
  for (std::size_t p = 0; p < keys_.size(); ++p) {
    const auto& map = keys_[p].by_location ? by_location_ : by_id_;
    auto& indices = reader_.reading.playlists[p].indices;
    std::size_t begin = 0;
    // The keys lie end to end: "12" and "7" are held as "127" with ends 2 and 3. A key that no
    // track has is left out; a repeated one is kept.
    for (const std::size_t end : keys_[p].ends) {
      if (const auto found = map.find(keys_[p].text.substr(begin, end - begin)); found != map.end()) {
        indices.push_back(found->second);
      }
      begin = end;
    }
    keys_[p] = Keys{};
  }
}

// Runs before start for the same tag and leaves in element_ what start is to do. The order of the
// names returned fixes the indices of values there.
std::span<const std::string_view> XmlReading::wanted(std::string_view name, std::size_t depth) {
  element_ = Element::kOther;
  if (depth == 1) {
    if (root_ == Root::kNone) {
      root_ = name == "DJ_PLAYLISTS" ? Root::kRekordbox : name == "NML" ? Root::kTraktor : Root::kOther;
    }
    return {};
  }
  // element_ stays kOther here, so start passes over the element.
  if (too_many_ || root_ == Root::kOther) return {};
  if (depth == 2) {
    section_ = name == "COLLECTION"                              ? Section::kCollection
               : root_ == Root::kRekordbox && name == "PLAYLISTS" ? Section::kPlaylists
                                                                  : Section::kNone;
    return {};
  }
  if (section_ == Section::kCollection && depth == 3) {
    if (root_ == Root::kRekordbox && name == "TRACK") {
      element_ = Element::kTrack;
      return kTrackAttributes;
    }
    if (root_ == Root::kTraktor && name == "ENTRY") {
      element_ = Element::kEntry;
      return kEntryAttributes;
    }
  }
  if (section_ == Section::kPlaylists) {
    if (name == "NODE") {
      element_ = Element::kNode;
      return kNodeAttributes;
    }
    // Only a TRACK directly inside the innermost open playlist is a key: for a playlist at depth
    // 4, a TRACK at depth 5.
    if (name == "TRACK" && !playlists_.empty() && playlists_.back().depth + 1 == depth) {
      element_ = Element::kEntryKey;
      return kKeyAttributes;
    }
  }
  return {};
}

void XmlReading::start(std::size_t depth, xml::Values& values) {
  const auto text = [&](std::size_t k) -> std::string_view { return values[k] ? *values[k] : std::string_view(); };
  try {
    switch (element_) {
      case Element::kTrack: {
        // The index is taken before ajouter adds the track. When the track is dropped, the break
        // keeps its keys out of the maps, or they would name the next track.
        const std::size_t n = reader_.reading.pistes.size();
        if (!reader_.ajouter(text(0), text(1))) break;
        // A track without TrackID cannot be named by a playlist that uses ids.
        if (values[2]) by_id_[*values[2]] = n;
        // A location given twice names the later track, as does an id.
        if (values[3] && !values[3]->empty()) by_location_[*values[3]] = n;
        break;
      }
      case Element::kEntry:
        reader_.ajouter(text(0), text(1));
        break;
      case Element::kNode:
        if (text(0) != "1") break;
        reader_.reading.playlists.push_back(ReadPlaylist{std::string(text(2)), {}});
        keys_.push_back(Keys{text(1) == "1", {}, {}});
        // Kept by index, which stays good when keys_ grows and moves.
        playlists_.push_back(OpenPlaylist{depth, keys_.size() - 1});
        break;
      case Element::kEntryKey:
        if (values[0]) {
          auto& keys = keys_[playlists_.back().index];
          keys.text += *values[0];
          keys.ends.push_back(keys.text.size());
        }
        break;
      case Element::kOther:
        break;
    }
  } catch (const InputError&) {
    // Known only if the document proves well-formed: the rest is read for that alone.
    too_many_ = true;
  }
}

void XmlReading::end(std::size_t depth) {
  // Nested nodes make a stack: only an end at the depth its start recorded closes the innermost
  // playlist.
  if (!playlists_.empty() && playlists_.back().depth == depth) playlists_.pop_back();
  if (depth == 2) section_ = Section::kNone;
}

}  // namespace tessera::catalogue_fichiers::detail
