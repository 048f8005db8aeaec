// A phrase structure's positions as the page reads them: beats, seconds at a tempo and bars,
// the first chorus's start (the integer 0 without one) and each phrase's place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/enrichment_forms.hpp"
#include "base/jsontext.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/sound/pssi_fixture.hpp"

namespace {

using namespace tessera::anlz;
using pssi_fixture::Section;

// Each entry pairs a starting beat with a phrase kind. Beats count from 1, so the intro runs from
// 1 to 33, which is 32 beats or 8 bars, and the chorus at 97 starts 96 beats in: 45 seconds at 128
// BPM.
const std::vector<pssi_fixture::Entry> kWorkedExample{{1, 1}, {33, 2}, {97, 9}};

std::string text(const nlohmann::ordered_json& v) { return base::jsontext::dump(v, base::jsontext::stored_utf8()); }

TEST(StructureSummary, GivesPositionsInBeatsSecondsAndBars) {
  const auto worked = parse_pssi(Section{.entries = kWorkedExample}.bytes());
  // The intro ends before it starts, giving 6 - 9 = -3 beats, or -1.5 seconds at 120 BPM. Its bars
  // are rounded down to -1, not toward zero, while the outro's 3 beats make 0 bars.
  const Structure negative{"fort", {{"intro", 9, 6}, {"outro", 6, 9}}, 9};
  // Without a chorus the form gives the integer 0, whereas a chorus at tempo 0 gives 0.0, as the
  // "tempo 0" case shows.
  const Structure no_chorus{"calme", {{"couplet", 1, 33}}, 33};
  // Here -8 beats divide evenly into -2 bars, so an implementation that always took one bar more
  // off negative lengths would fail.
  const Structure whole_negative{"fort", {{"intro", 9, 1}, {"outro", 1, 9}}, 9};
  struct Case {
    const char* name;
    std::optional<Structure> structure;
    double bpm;
    std::string expected;
  };
  // A tempo of 0 turns every time in seconds into 0.0 instead of dividing by zero, while beats and
  // bars, which need no tempo, keep their values.
  const std::vector<Case> cases{
      {"worked example", worked, 128.0,
       R"({"mood": "moyen", "intro_beats": 32, "intro_seconds": 15.0, "intro_bars": 8, "outro_beats": 0, )"
       R"("outro_seconds": 0.0, "outro_bars": 0, "first_chorus_seconds": 45.0, "phrases": [{"kind": "intro", )"
       R"("start": 0.0, "bars": 8}, {"kind": "couplet", "start": 15.0, "bars": 16}, {"kind": "refrain", "start": 45.0, "bars": 16}]})"},
      {"tempo 0", worked, 0.0,
       R"({"mood": "moyen", "intro_beats": 32, "intro_seconds": 0.0, "intro_bars": 8, "outro_beats": 0, )"
       R"("outro_seconds": 0.0, "outro_bars": 0, "first_chorus_seconds": 0.0, "phrases": [{"kind": "intro", )"
       R"("start": 0.0, "bars": 8}, {"kind": "couplet", "start": 0.0, "bars": 16}, {"kind": "refrain", "start": 0.0, "bars": 16}]})"},
      {"negative lengths", negative, 120.0,
       R"({"mood": "fort", "intro_beats": -3, "intro_seconds": -1.5, "intro_bars": -1, "outro_beats": 3, )"
       R"("outro_seconds": 1.5, "outro_bars": 0, "first_chorus_seconds": 0, "phrases": [{"kind": "intro", )"
       R"("start": 4.0, "bars": -1}, {"kind": "outro", "start": 2.5, "bars": 0}]})"},
      {"negative lengths of whole bars", whole_negative, 120.0,
       R"({"mood": "fort", "intro_beats": -8, "intro_seconds": -4.0, "intro_bars": -2, "outro_beats": 8, )"
       R"("outro_seconds": 4.0, "outro_bars": 2, "first_chorus_seconds": 0, "phrases": [{"kind": "intro", )"
       R"("start": 4.0, "bars": -2}, {"kind": "outro", "start": 0.0, "bars": 2}]})"},
      {"no chorus, tempo 0", no_chorus, 0.0,
       R"({"mood": "calme", "intro_beats": 0, "intro_seconds": 0.0, "intro_bars": 0, "outro_beats": 0, )"
       R"("outro_seconds": 0.0, "outro_bars": 0, "first_chorus_seconds": 0, "phrases": [{"kind": "couplet", )"
       R"("start": 0.0, "bars": 8}]})"},
      {"absent", std::nullopt, 128.0, "{}"},
      {"absent, tempo 0", std::nullopt, 0.0, "{}"},
  };
  for (const auto& c : cases) {
    std::optional<StructureSummary> summary;
    // summarize needs a structure, so an absent one leaves the summary empty, and the form turns
    // that into an empty object whatever the tempo.
    if (c.structure) summary = summarize(*c.structure, c.bpm);
    EXPECT_EQ(text(api::manage_api::structure_form(summary)), c.expected) << c.name;
  }
}


}  // namespace
