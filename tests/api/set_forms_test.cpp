// The set builder's and the mashup scoring's records as the page reads them: a scored
// partner, the steps of a set ordered with sound, the smallest sets and the summary, each
// with its members in the page's order.
#include "api/enrichment_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/jsontext.hpp"

namespace {

namespace mu = tessera::mashup;
namespace sb = tessera::setbuilder;
namespace forms = api::manage_api;

// Dumps to text so that the tests also catch a change in member order or number form, such as 5 in
// place of 5.0.
std::string text(const nlohmann::ordered_json& j) {
  return base::jsontext::dump(j, base::jsontext::stored_utf8());
}

TEST(SetForms, AScoredPartnerInPageOrder) {
  // The numbers behind the expected text: 128 against 126 BPM is a gap of 1.6 %, 3A lowered by one
  // semitone becomes 8A, the last argument 0.92 is shown as 92, and the 16 closing the second
  // partner gives the intro reason.
  mu::Partner anchor{"A", 128, "8A", 6, 0.8};
  mu::Partner other{"B", 126, "3A", 7, 0.2, 16};
  const auto match = mu::score_pair(anchor, other, 0.92);
  ASSERT_TRUE(match);
  EXPECT_EQ(text(forms::match_form(*match)),
            R"x({"id": "B", "shift": -1, "relation": "même tonalité", "mik_rule": true, "shifted_key": "8A", )x"
            R"x("tempo_gap": 1.6, "tempo_factor": 1.0, "score": 98, "reasons": ["même tonalité après -1 demi-ton )x"
            R"x((8A) · règle Mixed In Key", "tempo +1.6 %", "une voix sur un instrumental", "même univers sonore )x"
            R"x((92)", "intro de 16 mesures"]})x");
}

TEST(SetForms, StepsWithSoundNameTheirTransitionAndVocals) {
  // Identical tracks whose sound links a to c, c to d and d to b.
  const std::set<std::pair<std::string, std::string>> alike{{"a", "c"}, {"c", "d"}, {"d", "b"}};
  sb::Options options;
  options.shape = "flat";
  options.sound = sb::Sound{
      [&](const std::string& x, const std::string& y) -> std::optional<double> {
        if (x == "b" && y == "a") return std::nullopt;
        return alike.count({x, y}) || alike.count({y, x}) ? 0.98765 : 0.2;
      },
      [](const std::string& id) -> std::optional<double> {
        if (id == "b") return std::nullopt;
        return id == "a" ? 0.125 : 0.5;
      }};
  std::vector<sb::Candidate> tracks;
  // Tempo, energy and key are the same for all four, so only the sound can decide the order a, c,
  // d, b.
  for (const char* id : {"a", "b", "c", "d"}) tracks.push_back({id, id, 124.0, 5, "8A", false});
  const auto set = forms::set_form(sb::build(tracks, options));
  // The first step has nothing before it, so it carries no harmony, tempo jump, played_before or
  // sound, whereas the second has all four.
  EXPECT_EQ(text(set["steps"][0]),
            R"({"id": "a", "position": 1, "energy": 5.0, "energy_known": true, "energy_estimated": false, )"
            R"("target": 5.0, "bpm": 124.0, "key": "8A", "vocal": 0.12})");
  EXPECT_EQ(text(set["steps"][1]),
            R"({"id": "c", "position": 2, "energy": 5.0, "energy_known": true, "energy_estimated": false, )"
            R"("target": 5.0, "bpm": 124.0, "key": "8A", "harmony": 0.0, "bpm_jump": 0.0, "played_before": false, )"
            R"("sound": 0.988, "vocal": 0.5})");
  // With sound in use, an unknown vocal value is written as null instead of being left out.
  EXPECT_EQ(text(set["steps"][3]["vocal"]), "null");
}

TEST(SetForms, TheSmallestSets) {
  EXPECT_EQ(text(forms::set_form(sb::build({}))),
            R"({"order": [], "steps": [], "summary": {"count": 0, "shape": "arc", "harmonic_ok": 0, "bpm_jumps": 0, )"
            R"("played_before": 0, "unknown_energy": 0}})");
  // An energy of 0.0 counts as unknown: the step shows 5.5, equal to its target, with energy_known
  // false. Without sound options there is no vocal member.
  EXPECT_EQ(text(forms::set_form(sb::build({sb::Candidate{"1", "Solo", 0.0, 0.0, "", true}}))),
            R"({"order": ["1"], "steps": [{"id": "1", "position": 1, "energy": 5.5, "energy_known": false, )"
            R"("energy_estimated": true, "target": 5.5, "bpm": 0.0, "key": ""}], "summary": {"count": 1, )"
            R"("shape": "arc", "harmonic_ok": 0, "bpm_jumps": 0, "played_before": 0, "unknown_energy": 0}})");
}

TEST(SetForms, SummaryMembers) {
  // An absent harmonic share leaves its member out entirely, while the 1.0 in the second summary
  // appears right after harmonic_ok.
  EXPECT_EQ(text(forms::summary_form({1, "arc", 0, std::nullopt, 0, 0, 0})),
            R"({"count": 1, "shape": "arc", "harmonic_ok": 0, "bpm_jumps": 0, "played_before": 0, )"
            R"("unknown_energy": 0})");
  EXPECT_EQ(text(forms::summary_form({2, "flat", 1, 1.0, 0, 1, 2})),
            R"({"count": 2, "shape": "flat", "harmonic_ok": 1, "harmonic_share": 1.0, "bpm_jumps": 0, )"
            R"("played_before": 1, "unknown_energy": 2})");
}

}  // namespace
