// Cards, their ids, the assembly of the twelve rules and the summary.
#include "tessera/insights/advisor.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/local_time.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/core/tache.hpp"

namespace tessera::advisor {

using nlohmann::ordered_json;

const RuleInfo& rule_info(std::string_view rule) {
  for (const auto& info : RULE_LABELS) {
    if (info.rule == rule) return info;
  }
  throw std::out_of_range("règle inconnue : " + std::string(rule));
}

ordered_json to_json(const Card& card) {
  ordered_json out{{"id", card.id},         {"rule", card.rule},     {"label", card.label}, {"severity", card.severity},
                   {"title", card.title},   {"detail", card.detail}, {"action", card.action}};
  if (card.track_ids) out["track_ids"] = *card.track_ids;
  if (card.playlist_id) out["playlist_id"] = *card.playlist_id;
  if (card.lines) out["lines"] = *card.lines;
  return out;
}

std::string advice_id(std::string_view rule, std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string joined(rule);
  for (const auto& p : parts) joined += "|" + p;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < 6; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return std::string(rule) + "-" + hex;
}

Card make_card(std::string_view rule, const std::vector<std::string>& parts, std::string title, std::string detail,
               ordered_json action) {
  const RuleInfo& info = rule_info(rule);
  return Card{advice_id(rule, parts), std::string(rule), std::string(info.label), std::string(info.severity),
              std::move(title), std::move(detail), std::move(action)};
}

std::string playlist_name(const Library& library, std::string_view playlist_id) {
  for (const auto& p : library.playlists) {
    if (p.id == playlist_id) return p.name;
  }
  return std::string(playlist_id);
}

PlaylistNames::PlaylistNames(const Library& library) {
  names_.reserve(library.playlists.size());
  for (const auto& p : library.playlists) names_.try_emplace(p.id, p.name);  // the first entry of an id wins
}

std::string PlaylistNames::of(std::string_view playlist_id) const {
  const auto found = names_.find(playlist_id);
  return std::string(found == names_.end() ? playlist_id : found->second);
}

std::string display_title(const playlists::Track& track) {
  return track.artist.empty() ? track.title : track.artist + " – " + track.title;
}

std::int64_t percent(double share) { return base::round_half_even(share * 100.0); }

namespace {
// Threads for the rules that do not need the groups: their longest rule alone takes about
// a quarter of their sum, so more would wait on it.
constexpr std::size_t kAsideWorkers = 4;
}  // namespace

std::vector<Card> advise(const Library& library, const Ids& sorting, const Ids& events, std::optional<std::string> today,
                         const Exists& exists, const anlz::SoundIndex* sound) {
  if (!today) today = base::local_time::today();
  const Exists test = exists ? exists : [](const std::string&) { return true; };
  // The grouping's workers leave cores idle while the machine is busy, and most rules do
  // not need its groups: those run meanwhile on a thread of their own, which spreads them
  // over a few workers, each taking the next rule. The rules are pure, so only the failure
  // that a run in order would meet first is passed on.
  std::vector<std::vector<Card>> lists(12);
  const std::vector<std::function<std::vector<Card>()>> aside_rules = {
      [&] { return twins_advice(library, sorting); },
      [&] { return unsorted_advice(library, sorting, events, sound); },
      [&] { return genre_fill_advice(library, sorting); },
      [&] { return outlier_advice(library, sorting, events, *today); },
      [&] { return empty_advice(library, events); },
      [&] { return names_advice(library, events); },
      [&] { return quality_advice(library, sorting); },
      [&] { return fields_advice(library, sorting); },
      [&] { return stale_advice(library, sorting); },
      [&] { return big_advice(library, sorting); },
  };
  constexpr std::size_t kFirstAside = 2;
  std::vector<std::exception_ptr> aside_failures(aside_rules.size());
  const auto without_groups = [&] {
    const std::size_t workers = std::min<std::size_t>(kAsideWorkers, static_cast<std::size_t>(tache::coeurs()));
    tache::each_index(aside_rules.size(), workers, [&](std::size_t i, std::size_t) {
      try {
        lists[kFirstAside + i] = aside_rules[i]();
      } catch (...) {
        aside_failures[i] = std::current_exception();
      }
    });
  };
  std::thread aside;
  try {
    aside = std::thread(without_groups);
  } catch (const std::system_error&) {
    without_groups();  // no thread to be had: the rules on this one
  }
  try {
    // The groups serve the duplicates rule and tell the sound twins which pairs are known.
    const auto groups = duplicates::find_groups(library, test);
    lists[0] = duplicates_advice(library, groups);
    lists[1] = sound_twins_advice(library, sound, groups);
  } catch (...) {
    if (aside.joinable()) aside.join();
    throw;
  }
  if (aside.joinable()) aside.join();
  for (const auto& failure : aside_failures) {
    if (failure) std::rethrow_exception(failure);
  }
  struct Keyed {
    int severity;
    std::string label;
    std::string title;
    Card card;
  };
  std::vector<Keyed> keyed;
  for (auto& list : lists) {
    for (auto& card : list) {
      const int rank = card.severity == "warn" ? 0 : card.severity == "suggest" ? 1 : 2;
      keyed.push_back({rank, card.label, base::text::casefold(card.title), std::move(card)});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.severity, a.label, a.title) < std::tie(b.severity, b.label, b.title);
  });
  std::vector<Card> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.card));
  return out;
}

std::vector<SummaryEntry> summary(const std::vector<Card>& advice) {
  std::map<std::string, std::int64_t, std::less<>> counts;
  for (const auto& card : advice) ++counts[card.rule];
  std::vector<SummaryEntry> out;
  for (const auto& info : RULE_LABELS) {
    const auto it = counts.find(info.rule);
    out.push_back({std::string(info.rule), std::string(info.label), it == counts.end() ? 0 : it->second,
                   std::string(info.severity)});
  }
  return out;
}

}  // namespace tessera::advisor
