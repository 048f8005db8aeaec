// The comparison of two studio track inputs member by member, for the tests that read one
// source's track directly and through its JSON form and expect the same input.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tessera/studio/studio.hpp"

namespace testing_support {

// Every member of `direct` equals that of `through` (doubles exactly); `context` names the
// case in each failure. A member added to TrackInput stops this from compiling until it is
// compared too.
inline void expect_same_input(const tessera::studio::TrackInput& direct, const tessera::studio::TrackInput& through,
                              const std::string& context) {
  const auto& [id, title, artist, genre, key, path, bpm, energy, seconds, in_playlists, tags, energy_estimated] =
      direct;
  EXPECT_EQ(id, through.id) << context;
  EXPECT_EQ(title, through.title) << context;
  EXPECT_EQ(artist, through.artist) << context;
  EXPECT_EQ(genre, through.genre) << context;
  EXPECT_EQ(key, through.key) << context;
  EXPECT_EQ(path, through.path) << context;
  EXPECT_EQ(bpm, through.bpm) << context;
  EXPECT_EQ(energy, through.energy) << context;
  EXPECT_EQ(seconds, through.seconds) << context;
  EXPECT_EQ(in_playlists, through.in_playlists) << context;
  EXPECT_EQ(tags, through.tags) << context;
  EXPECT_EQ(energy_estimated, through.energy_estimated) << context;
}

}  // namespace testing_support
