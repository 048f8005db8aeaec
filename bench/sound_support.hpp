// A sound index for the benchmarks that rank by sound on a synthetic library, whose tracks
// have no analysis: one random direction per playlist, each filed track near its first
// playlist's, the others anywhere. The same library gives the same index.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace bench {

inline tessera::anlz::SoundIndex playlist_sound_index(const tessera::rekordbox::Library& library) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::unordered_map<std::string, tessera::anlz::Vector> direction;
  const auto unit = [&](float spread, const tessera::anlz::Vector* around) {
    tessera::anlz::Vector v{};
    float norm = 0.0f;
    for (int i = 0; i < tessera::anlz::EMBEDDING_DIM; ++i) {
      v[static_cast<std::size_t>(i)] = (around ? (*around)[static_cast<std::size_t>(i)] : 0.0f) + spread * normal(random);
      norm += v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
  };
  std::vector<std::string> ids;
  tessera::anlz::Matrix vectors(static_cast<Eigen::Index>(library.tracks.size()), tessera::anlz::EMBEDDING_DIM);
  Eigen::Index row = 0;
  for (const auto& [id, track] : library.tracks) {
    const auto* member = library.memberships.find(id);
    tessera::anlz::Vector v;
    if (member && !member->empty()) {
      auto it = direction.find(member->front());
      if (it == direction.end()) it = direction.emplace(member->front(), unit(1.0f, nullptr)).first;
      v = unit(0.03f, &it->second);
    } else {
      v = unit(1.0f, nullptr);
    }
    for (int i = 0; i < tessera::anlz::EMBEDDING_DIM; ++i) vectors(row, i) = v[static_cast<std::size_t>(i)];
    ids.push_back(id);
    ++row;
  }
  return tessera::anlz::SoundIndex(std::move(ids), std::move(vectors), {}, {});
}

}  // namespace bench
