/*
 * Builds a synthetic library whose correct filing is known in advance. Group number i % groups
 * drives a track's playlist, genre, tempo, year and main sound direction, so metadata and sound
 * agree. The output depends only on the arguments.
 */
#include "fiabilite_support.hpp"

#include <cmath>
#include <cstdio>

namespace fiabilite_support {

using tessera::rekordbox::Playlist;

// Needs groups above 0, for the modulo, and at most 32, or two groups would share a sound axis.
Generated generate(std::size_t filed, std::size_t groups, std::size_t loose, bool sound) {
  Generated g;
  g.library.playlists.push_back(Playlist{"F", "Styles", "root", true, 0, 0});
  for (std::size_t p = 0; p < groups; ++p) {
    const std::string id = "P" + std::to_string(p);
    g.library.playlists.push_back(Playlist{id, "Playlist " + id, "F", false, static_cast<std::int64_t>(p), 10});
    g.targets.insert(id);
  }
  g.library.playlists.push_back(Playlist{"X", "Archives", "root", false, 99, 10});
  std::vector<std::string> ids;
  const std::size_t total = filed + loose;
  tessera::anlz::Matrix vectors = tessera::anlz::Matrix::Zero(static_cast<Eigen::Index>(total), tessera::anlz::EMBEDDING_DIM);
  for (std::size_t i = 0; i < total; ++i) {
    char buf[32];
    // Zero padding makes text order match numeric order up to 99999.
    std::snprintf(buf, sizeof buf, "t%05zu", i);
    const std::string id = buf;
    const std::size_t group = i % groups;
    tessera::playlists::Track t{id, "Titre " + id};
    t.artist = "Artiste " + std::to_string(i % 97);
    t.genre = "Genre " + std::to_string(group);
    t.bpm = 100.0 + 8.0 * static_cast<double>(group);
    t.energy = static_cast<int>(1 + group % 10);
    t.year = 1980 + 9 * static_cast<int>(group);
    g.library.tracks.insert_or_assign(id, t);
    g.library.memberships.insert_or_assign(id, {i < filed ? "P" + std::to_string(group) : std::string("X")});
    const auto row = static_cast<Eigen::Index>(i);
    vectors(row, static_cast<Eigen::Index>(group % 32)) = 0.95f;
    // Completes the vector to unit length: 0.9025 + 0.0975 = 1. Two tracks of one group thus score
    // 0.9025, or 1 when their numbers differ by a multiple of 32.
    vectors(row, static_cast<Eigen::Index>(32 + i % 32)) = static_cast<float>(std::sqrt(1 - 0.95 * 0.95));
    ids.push_back(id);
  }
  if (sound) g.index = std::make_unique<tessera::anlz::SoundIndex>(std::move(ids), std::move(vectors),
                                                                   base::OrderedMap<double>{}, base::OrderedMap<double>{});
  return g;
}

}  // namespace fiabilite_support
