/*
 * Matches the user's existing tags to tracks by name and by thresholds on energy, vocal share and
 * outro length. propose first indexes the tag list by normalised name, then runs the enabled rules
 * over each track, and summary groups the resulting proposals for display. Tag names, genres and
 * folder names all pass through norm before they are compared, so the fixed names in the tables
 * must already be in that form.
 */
#include "tessera/filing/mytags.hpp"

#include <algorithm>
#include <optional>

#include "base/rounding.hpp"
#include "base/text.hpp"

namespace tessera::mytags {
namespace {

// Normalised tag name -> the situation rule it serves.
const std::vector<std::pair<std::string, std::string>>& situation_names() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"peak time", "peak"},   {"peaktime", "peak"},     {"build up", "build"},
      {"buildup", "build"},    {"lounge", "lounge"},     {"build down", "builddown"},
      {"builddown", "builddown"}, {"warm up", "lounge"}, {"warmup", "lounge"},
  };
  return table;
}

bool is_vocal_name(const std::string& name) {
  return name == "vocals" || name == "chant" || name == "voix" || name == "vocal";
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& RULES() {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {"vocal", "Voix (empreinte Rekordbox ≥ 65 %)"},
      {"peak", "Énergie ≥ 8"},
      {"build", "Énergie 6–7"},
      {"lounge", "Énergie ≤ 4"},
      {"builddown", "Outro ≥ 16 mesures et énergie ≥ 6"},
      {"genre", "Style du morceau"},
      {"folder", "Dossier de rangement"},
  };
  return rules;
}

std::string label_of(std::string_view rule) {
  for (const auto& [key, label] : RULES()) {
    if (key == rule) return label;
  }
  return {};
}

// "Warm_-Up" gives "warm up": the first separator of a run writes the blank and the rest add
// nothing. Working on code points keeps multi-byte characters whole.
std::string norm(std::string_view input) {
  if (input.empty()) return {};
  const std::u32string folded = base::text::to_u32(base::text::casefold(input));
  std::u32string out;
  bool in_run = false;
  for (char32_t cp : folded) {
    const bool sep = base::text::is_space(cp) || cp == U'_' || cp == U'-' || cp == U'/' || cp == U'&';
    if (sep) {
      if (!in_run) out.push_back(U' ');
      in_run = true;
    } else {
      out.push_back(cp);
      in_run = false;
    }
  }
  return base::text::strip(base::text::to_utf8(out));
}

std::vector<Proposal> propose(const base::OrderedMap<manage::CatalogTrack>& tracks, const std::vector<manage::MyTag>& mytags,
                              const Inputs& inputs) {
  std::set<std::string> rules = inputs.rules;
  if (rules.empty()) {
    for (const auto& [key, label] : RULES()) rules.insert(key);
  }
  const auto on = [&rules](const char* rule) { return rules.count(rule) != 0; };

  std::vector<const manage::MyTag*> values;
  std::unordered_map<std::string, std::string> columns;
  for (const auto& entry : mytags) {
    if (entry.is_column) {
      columns[entry.id] = manage::text_of(entry.name);
    } else {
      values.push_back(&entry);
    }
  }
  base::OrderedMap<const manage::MyTag*> by_name;  // a later entry takes the name, which keeps its place
  std::vector<const manage::MyTag*> vocal_tags;
  for (const manage::MyTag* v : values) {
    const std::string n = norm(manage::text_of(v->name));
    by_name.insert_or_assign(n, v);
    // Every vocal tag is kept, while a situation rule below ends up with a single tag.
    if (is_vocal_name(n)) vocal_tags.push_back(v);
  }
  std::unordered_map<std::string, const manage::MyTag*> situation;
  for (const auto& [n, tag] : by_name) {
    for (const auto& [name, rule] : situation_names()) {
      // When two names serve one rule, the one standing later in by_name wins: with "Lounge"
      // listed before "Warm up", the lounge rule proposes "Warm up".
      if (name == n) situation[rule] = tag;
    }
  }
  const auto named = [&by_name](const std::string& n) -> const manage::MyTag* {
    // A track without a genre must not match a tag whose name normalises to nothing.
    if (n.empty()) return nullptr;
    const manage::MyTag* const* found = by_name.find(n);
    return found ? *found : nullptr;
  };

  std::vector<Proposal> found;
  for (const auto& [track_id, record] : tracks) {
    const auto& this_track = track_id;  // clang 14 lets no lambda capture a structured binding
    const std::vector<std::string>& carried = record.mytags;
    const auto add = [&](const manage::MyTag* tag, const std::string& rule, std::string detail) {
      // Compares with the tags the track carries, not with proposals already made, so one tag can
      // come up under two rules, for instance vocal and genre.
      if (std::find(carried.begin(), carried.end(), tag->id) != carried.end()) return;
      const auto col = columns.find(tag->parent);
      found.push_back(Proposal{this_track, tag->id, manage::text_of(tag->name), col == columns.end() ? "" : col->second,
                               rule, std::move(detail)});
    };

    const int energy = static_cast<int>(record.energy);
    const auto vocal = inputs.vocal.find(track_id);
    // The threshold applies to the unrounded share: 0.649 would display as 65 % but proposes
    // nothing.
    if (on("vocal") && vocal != inputs.vocal.end() && vocal->second >= VOCAL_MIN) {
      const std::string detail = "voix " + std::to_string(base::round_half_even(vocal->second * 100.0)) + " %";
      for (const manage::MyTag* tag : vocal_tags) add(tag, "vocal", detail);
    }
    // Zero skips the energy rules, builddown included; it would otherwise pass the lounge test.
    if (energy != 0) {
      const std::string detail = "énergie " + std::to_string(energy);
      // At most one of these three applies. Energy 5 fits none, and energy 8 with the peak rule
      // off does not fall back to build, because build stops below PEAK_MIN.
      if (on("peak") && energy >= PEAK_MIN && situation.count("peak")) {
        add(situation["peak"], "peak", detail);
      } else if (on("build") && energy >= BUILD_MIN && energy < PEAK_MIN && situation.count("build")) {
        add(situation["build"], "build", detail);
      } else if (on("lounge") && energy <= LOUNGE_MAX && situation.count("lounge")) {
        add(situation["lounge"], "lounge", detail);
      }
      const auto outro = inputs.outro_bars.find(track_id);
      const std::int64_t bars = outro == inputs.outro_bars.end() ? 0 : outro->second;
      // Tested apart from the chain above, so energy 7 with a 20-bar outro can yield both build
      // and builddown.
      if (on("builddown") && energy >= BUILD_MIN && bars >= LONG_OUTRO_BARS && situation.count("builddown")) {
        add(situation["builddown"], "builddown", "outro " + std::to_string(bars) + " mesures");
      }
    }
    const std::string& genre = manage::text_of(record.genre);
    // Looked up even when the genre rule is off, since the folder rule compares its own tag with
    // this one.
    const manage::MyTag* genre_tag = named(norm(genre));
    if (on("genre") && genre_tag) add(genre_tag, "genre", genre);

    const auto folder = inputs.folders.find(track_id);
    if (on("folder") && folder != inputs.folders.end()) {
      const manage::MyTag* folder_tag = named(norm(folder->second));
      const bool same_as_genre = folder_tag && genre_tag && genre_tag->id == folder_tag->id;
      if (folder_tag && !same_as_genre) add(folder_tag, "folder", folder->second);
    }
  }
  return found;
}

std::vector<SummaryRow> summary(const std::vector<Proposal>& proposals) {
  struct Row {
    const Proposal* first;
    std::int64_t count;
  };
  // Rows point into `proposals`, which outlives them, and new ones go at the end, in order of
  // first appearance.
  std::vector<Row> rows;
  for (const auto& p : proposals) {
    auto it = std::find_if(rows.begin(), rows.end(), [&p](const Row& r) {
      return r.first->rule == p.rule && r.first->tag == p.tag && r.first->tag_name == p.tag_name;
    });
    if (it == rows.end()) {
      rows.push_back(Row{&p, 1});
    } else {
      ++it->count;
    }
  }
  // A stable sort preserves that order among equal counts: 2, 5, 2 becomes 5 followed by the two
  // 2s as they stood.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
  std::vector<SummaryRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back(SummaryRow{r.first->rule, label_of(r.first->rule), r.first->tag, r.first->tag_name, r.count});
  }
  return out;
}

}  // namespace tessera::mytags
