// Two catalogue providers of the online lookup: Traxsource's search page, cut into track
// rows, and Discogs' database service, whose full releases are read for the track. Each
// answers with the facts of the earliest matching release, or nothing.
// Callers: lookup.cpp (the providers "traxsource" and "discogs" of find_info).
// Thread-safety: no state; requests take their turns at the "traxsource" and "discogs"
// pacers. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/online/trackinfo.hpp"

namespace tessera::catalogs {

using lookup::TrackInfo;

// What one track row of a Traxsource search page gives.
struct TraxsourceItem {
  std::string url;  // base address + the row's link path as written
  std::string title;
  std::string version;
  std::string artist;  // the artist links' texts joined by ", "
  std::int64_t duration = 0;
  std::string label;
  std::string genre;
  std::string year;  // four digits or empty

  bool operator==(const TraxsourceItem&) const = default;
};

inline constexpr double kTraxsourceTimeoutSeconds = 12;

// Removes tags, decodes HTML character references (named, decimal, hexadecimal, as the
// HTML standard decodes them in text) and trims white space.
std::string fragment_text(std::string_view fragment);

// The items of a search page, in page order. A row runs from its start tag to the first
// fly-button cell after it; rows without a fitting title cell are skipped. Linear in the
// page's size; never throws on HTML that does not fit.
std::vector<TraxsourceItem> traxsource_items(std::string_view page);

// The eligible item (a year, a score at or above the minimum) with the earliest year, the
// first in page order among equals; its facts with source "Traxsource" and no album.
std::optional<TrackInfo> info_from_traxsource_items(std::string_view artist, std::string_view title,
                                                    const std::vector<TraxsourceItem>& items);

// Fetches the search page (browser client, 12 s, pacer "traxsource") and chooses. Errors
// of the fetch pass to the caller.
std::optional<TrackInfo> info_from_traxsource(const std::string& artist, const std::string& title);

// A release's four-digit year ("released", else "year"), "" when absent, not digits or 0000.
std::string discogs_release_year(const nlohmann::json& release);

// The earliest-dated release that carries a matching track; no request.
std::optional<TrackInfo> info_from_discogs_releases(std::string_view artist, std::string_view title,
                                                    const std::vector<nlohmann::json>& releases);

// Searches Discogs (pacer "discogs"), leaves out various-artists releases and compilations,
// fetches at most three releases (only https addresses on the configured Discogs host; a
// failed fetch is skipped) and chooses. Errors of the search pass to the caller.
std::optional<TrackInfo> info_from_discogs(const std::string& artist, const std::string& title);

}  // namespace tessera::catalogs
