// A toolkit Library as one text, for the tests that pin what a reader makes of a source by
// the digest of that text: every track (its textual form and its extra fields), the
// playlist tree, the warnings and the source, with the test's own folder taken out so
// that the text is the same wherever the test runs.
#pragma once

#include <filesystem>
#include <string>

#include "zadidevi/model.hpp"

namespace testing_support {

inline void playlist_text(const zadidevi::Playlist& node, const std::string& indent, std::string& out) {
  out += indent + node.name + (node.is_folder() ? "/" : "") + (node.is_crate ? " crate" : "");
  if (node.track_ids) {
    for (const auto& id : *node.track_ids) out += " " + id;
  }
  out += "\n";
  for (const zadidevi::Playlist& child : node.children) playlist_text(child, indent + "  ", out);
}

// `library` as text; every occurrence of `folder` (and of its canonical form) reads "<folder>".
inline std::string library_text(const zadidevi::Library& library, const std::filesystem::path& folder) {
  std::string out;
  for (const auto& [id, track] : library.tracks) {
    out += to_string(track) + "\n";
    for (const auto& [name, value] : track.extra) out += "  " + name + "=" + value + "\n";
  }
  playlist_text(library.playlists, "", out);
  for (const auto& warning : library.warnings) out += warning + "\n";
  out += library.source + "\n";
  for (const std::string& place : {std::filesystem::canonical(folder).string(), folder.string()}) {
    for (std::size_t at = out.find(place); at != std::string::npos; at = out.find(place, at)) {
      out.replace(at, place.size(), "<folder>");
    }
  }
  return out;
}

}  // namespace testing_support
