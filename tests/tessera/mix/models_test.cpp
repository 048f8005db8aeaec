/*
 * Checks that the model types behave as plain values, partly at compile time and partly by running
 * them. The static assertions settle how records can be built, copied and assigned. One shared
 * helper then takes a base record and a list of single-field changes, and verifies that each
 * change shows in both equality and hash. The remaining tests pin the default values and the rule
 * that decides when a recognition hit counts as a match.
 */
#include "tessera/mix/models.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using namespace tessera::models;

// Records are plain values: built by field name or position, copied, compared, hashed.
// A const record cannot be assigned to, so "changing" one means making a new one.
template <class T>
constexpr bool kIsRecord = std::is_aggregate_v<T> && std::regular<T> && std::is_nothrow_move_constructible_v<T> &&
                           std::is_invocable_r_v<std::size_t, std::hash<T>, const T&>;
// Giving a record a constructor of its own would end its aggregate status and break building it by
// field name. Regular demands a default value, copying and ==, the non-throwing move lets a
// growing vector move its elements instead of copying them, and the last condition demands a
// usable std::hash.
static_assert(kIsRecord<RemixInfo>);
static_assert(kIsRecord<RecognitionHit>);
static_assert(kIsRecord<DeclaredTrack>);
static_assert(kIsRecord<ReferenceList>);
static_assert(kIsRecord<TrackEntry>);
static_assert(kIsRecord<MixMetadata>);
static_assert(!std::is_assignable_v<const TrackEntry&, TrackEntry>);
// The inner parentheses matter: with them decltype yields a reference to const string, as seen
// through a const record. Without them it would yield the declared type of the field, which can be
// assigned to, and the assertion would fail.
static_assert(!std::is_assignable_v<decltype((std::declval<const TrackEntry&>().title)), std::string>);

// Every field takes part in equality and in the hash: changing any one of them makes
// a different record with (for these values) a different hash.
template <class T>
void expect_every_field_counts(const T& base, const std::vector<std::function<void(T&)>>& changes) {
  const std::hash<T> hash;
  // Equal records must hash alike even as separate objects, or lookups in unordered containers
  // would miss them.
  EXPECT_EQ(hash(T(base)), hash(base));
  std::unordered_set<T> seen{base};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Starts from the base again each time, so that exactly one change separates the two records
    // and a failure points to one field by its index.
    T changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << "field change " << i;
    EXPECT_NE(hash(changed), hash(base)) << "field change " << i;
    seen.insert(changed);
  }
  // Also proves that the changed records differ from one another. RemixInfo has four changes, so
  // five records are expected; a change listed twice would lower the count.
  EXPECT_EQ(seen.size(), changes.size() + 1);
  EXPECT_EQ(seen.count(T(base)), 1u);
}

// Nothing here detects a field that has no change listed, so adding a field to a record means
// adding a line to its list. Each change must pick a value that differs from the base, defaults
// included.
TEST(Records, EveryFieldTakesPartInEqualityAndHash) {
  // The record type is named explicitly because neither the empty braces nor a list of generic
  // lambdas lets the compiler deduce it.
  expect_every_field_counts<RemixInfo>(
      {}, {[](auto& r) { r.is_remix = true; }, [](auto& r) { r.remix_label = "Extended Mix"; },
           [](auto& r) { r.remixer = "Kölsch"; }, [](auto& r) { r.base_title = "Grey"; }});
  expect_every_field_counts<RecognitionHit>(
      {.offset = 30},
      {[](auto& r) { r.offset = 60; }, [](auto& r) { r.key = "k"; }, [](auto& r) { r.title = "t"; },
       [](auto& r) { r.artist = "a"; }, [](auto& r) { r.album = "al"; }, [](auto& r) { r.label = "l"; },
       [](auto& r) { r.year = "2020"; }, [](auto& r) { r.genre = "House"; }, [](auto& r) { r.cover_url = "c"; },
       [](auto& r) { r.shazam_url = "s"; }, [](auto& r) { r.preview_url = "p"; },
       [](auto& r) { r.engine = "shazam"; }, [](auto& r) { r.speed = 1.06; }});
  // The source is left at its default, "description", so setting it to "chapters" is a real
  // change.
  expect_every_field_counts<DeclaredTrack>(
      {120, "Intro"}, {[](auto& r) { r.start = 121; }, [](auto& r) { r.title = "Outro"; },
                       [](auto& r) { r.source = "chapters"; }, [](auto& r) { r.artist = "A"; },
                       [](auto& r) { r.end = 300; }});
  // The base holds one track because the last change edits tracks[0]. The two track changes cover
  // the length of the list and the content of an element separately.
  expect_every_field_counts<ReferenceList>(
      {"1001tracklists", "https://example.com/list", {{0, "A"}}},
      {[](auto& r) { r.source = "mixesdb"; }, [](auto& r) { r.url = "https://example.com/other"; },
       [](auto& r) { r.tracks.push_back({60, "B"}); }, [](auto& r) { r.tracks[0].title = "Z"; }});
  // The remix change goes into the nested record, so the hash of an entry has to include the hash
  // of its RemixInfo. The hit count is set to 2 because 1 is the default.
  expect_every_field_counts<TrackEntry>(
      {.index = 1, .start = 0, .end = 42, .title = "T", .artist = "A"},
      {[](auto& r) { r.index = 2; }, [](auto& r) { r.start = 1; }, [](auto& r) { r.end = 43; },
       [](auto& r) { r.title = "U"; }, [](auto& r) { r.artist = "B"; }, [](auto& r) { r.album = "x"; },
       [](auto& r) { r.label = "x"; }, [](auto& r) { r.year = "x"; }, [](auto& r) { r.genre = "x"; },
       [](auto& r) { r.cover_url = "x"; }, [](auto& r) { r.shazam_url = "x"; },
       [](auto& r) { r.preview_url = "x"; }, [](auto& r) { r.hit_count = 2; },
       [](auto& r) { r.remix.remixer = "x"; }, [](auto& r) { r.declared_title = "x"; },
       [](auto& r) { r.engine = "x"; }, [](auto& r) { r.speed = 0.94; },
       [](auto& r) { r.confirmed_by = {"x"}; }, [](auto& r) { r.note = "x"; }});
  expect_every_field_counts<MixMetadata>(
      {.url = "https://example.com/mix"},
      {[](auto& r) { r.url = "https://example.com/other"; }, [](auto& r) { r.title = "x"; },
       [](auto& r) { r.uploader = "x"; }, [](auto& r) { r.duration = 3600; }, [](auto& r) { r.thumbnail = "x"; },
       [](auto& r) { r.webpage_url = "x"; }, [](auto& r) { r.extractor = "x"; },
       [](auto& r) { r.media_id = "x"; }, [](auto& r) { r.declared_tracks = {{0, "x"}}; }});
}

// The two records hold the same set of values and differ only in which field has the "x".
// Combining the field hashes by plain XOR or addition would give equal results, so the position of
// a field has to enter the hash.
TEST(Records, TextsMovedBetweenFieldsMakeDifferentHashes) {
  const RemixInfo a{.remix_label = "x"};
  const RemixInfo b{.remixer = "x"};
  EXPECT_NE(a, b);
  EXPECT_NE(std::hash<RemixInfo>{}(a), std::hash<RemixInfo>{}(b));
}

TEST(RecognitionHit, IsAMatchExactlyWhenTheKeyIsNotEmpty) {
  struct Case {
    RecognitionHit hit;
    bool expected;
  };
  // Only the key decides. A title and an artist without a key are no match, while a key of one
  // space or newline is, so the key must not be trimmed before the test.
  const Case cases[] = {
      {{.offset = 0}, false},
      {{.offset = 30, .key = "", .title = "Strobe", .artist = "deadmau5"}, false},
      {{.offset = 30, .key = "40333609"}, true},
      {{.offset = 30, .key = " "}, true},
      {{.offset = 30, .key = "\n"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hit.is_match(), c.expected) << "key '" << c.hit.key << "'";
  }
  const RecognitionHit defaults{.offset = 12};
  EXPECT_EQ(defaults.speed, 1.0);
  EXPECT_EQ(defaults.engine, "");
}

TEST(DeclaredTrack, DefaultsToTheDescriptionWithNoArtistAndNoEnd) {
  // Built by position, which fixes start and title as the first two fields; reordering them would
  // break callers that write records this way.
  const DeclaredTrack track{95, "Artist - Title"};
  EXPECT_EQ(track.start, 95);
  EXPECT_EQ(track.title, "Artist - Title");
  EXPECT_EQ(track.source, "description");
  EXPECT_EQ(track.artist, "");
  EXPECT_EQ(track.end, 0);
  // The track list may be left out and is then empty.
  const ReferenceList list{"1001tracklists", "https://example.com/l"};
  EXPECT_TRUE(list.tracks.empty());
}

TEST(TrackEntry, FromItsRequiredFieldsHasEveryDefault) {
  const TrackEntry entry{.index = 3, .start = 120, .end = 252, .title = "Strobe", .artist = "deadmau5"};
  // An entry stands for at least one recognition, hence a count that starts at 1 and not 0, and a
  // speed of 1.0 means unchanged.
  EXPECT_EQ(entry.hit_count, 1);
  EXPECT_EQ(entry.speed, 1.0);
  EXPECT_TRUE(entry.confirmed_by.empty());
  EXPECT_EQ(entry.remix, RemixInfo{});
  EXPECT_FALSE(entry.remix.is_remix);
}

TEST(TrackEntry, EntriesBuiltWithoutARemixEachHoldAnEqualDefault) {
  const TrackEntry a{.index = 1, .start = 0, .end = 1, .title = "A", .artist = "X"};
  const TrackEntry b{.index = 2, .start = 1, .end = 2, .title = "B", .artist = "Y"};
  // The entries differ in every field given, yet their remix parts compare equal, by value, to
  // each other and to a freshly built one.
  EXPECT_EQ(a.remix, b.remix);
  EXPECT_EQ(a.remix, RemixInfo());
}

}  // namespace
