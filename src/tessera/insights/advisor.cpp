// Cards, their ids, the assembly of the twelve rules and the summary.
#include "tessera/insights/advisor.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/local_time.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"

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

std::string display_title(const playlists::Track& track) {
  return track.artist.empty() ? track.title : track.artist + " – " + track.title;
}

std::int64_t percent(double share) { return base::round_half_even(share * 100.0); }

std::vector<Card> advise(const Library& library, const Ids& sorting, const Ids& events, std::optional<std::string> today,
                         const Exists& exists, const anlz::SoundIndex* sound) {
  if (!today) today = base::local_time::today();
  const Exists test = exists ? exists : [](const std::string&) { return true; };
  // The grouping's workers leave cores idle while the machine is busy, and most rules do
  // not need its groups: those run meanwhile on a thread of their own. The rules are pure,
  // so only the failure that a run in order would meet first is passed on.
  std::vector<std::vector<Card>> lists(12);
  std::exception_ptr aside_failure;
  const auto without_groups = [&] {
    try {
      lists[2] = twins_advice(library, sorting);
      lists[3] = unsorted_advice(library, sorting, events, sound);
      lists[4] = genre_fill_advice(library, sorting);
      lists[5] = outlier_advice(library, sorting, events, *today);
      lists[6] = empty_advice(library, events);
      lists[7] = names_advice(library, events);
      lists[8] = quality_advice(library, sorting);
      lists[9] = fields_advice(library, sorting);
      lists[10] = stale_advice(library, sorting);
      lists[11] = big_advice(library, sorting);
    } catch (...) {
      aside_failure = std::current_exception();
    }
  };
  std::thread aside;
  try {
    aside = std::thread(without_groups);
  } catch (const std::system_error&) {
    without_groups();  // no thread to be had: one after the other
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
  if (aside_failure) std::rethrow_exception(aside_failure);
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
