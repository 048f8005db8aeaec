// ancien_set (the sister app's stored set): reads back, read-only, the set of catalogue
// tracks that a page of the product's web site kept in its local storage (key
// "quernfold.app.set") while shown in this application's web view, from the web view's
// on-disk website data, so that the catalogue set builder can take it over.
// WebKitGTK keeps, below the website-data folder of its data manager, one folder per
// top-level origin holding one folder per frame origin, each with a file "origin" (the
// two origins serialised) and, once used, "LocalStorage/localstorage.sqlite3".
// Callers: the catalogue routes (GET /api/studio/catalogue/ancien).
// Thread-safety: any thread; nothing is written, WebKit's databases are opened read-only
// and a database locked for more than 0.3 s is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::ancien_set_catalogue {

inline constexpr std::string_view kStorageKey = "quernfold.app.set";
inline constexpr std::size_t kMaxTracks = 200;
inline constexpr std::size_t kMaxTextLength = 500;
inline constexpr std::int64_t kMaxValueBytes = 1'000'000;
inline constexpr int kLockWaitMs = 300;

// The folder searched by default: the website-data folder of our window's data manager
// (application-support folder / "webview/data"), its "storage" subfolder.
std::filesystem::path RACINE();

// The exact bytes of the "origin" file of a page of the product's web site shown as the
// top-level page: twice (scheme length u32 LE, 1, "https", host length u32 LE, 1, host,
// 0). `site` is the site's address ("https://host[:port][/...]").
std::string origin_of(std::string_view site);
// origin_of the current QUILLMARSH_SITE.
std::string ORIGINE();

struct StoredTrack {
  std::int64_t id = 0;
  std::string titre, artiste;
  bool operator==(const StoredTrack&) const = default;
};

// The tracks of the newest matching database that holds the key (at most kMaxTracks,
// ids unique). Missing, foreign or unreadable data gives an empty list; never throws for
// it. `origine` defaults to ORIGINE().
std::vector<StoredTrack> ancien_set(const std::filesystem::path& racine = RACINE(),
                                    const std::string& origine = ORIGINE());

// One stored value (a blob's bytes when `blob`, else UTF-8 text) as tracks. Throws
// std::invalid_argument for bytes that do not decode and json::parse_error for text that
// is not JSON; a JSON value that is not an array gives nothing.
std::vector<StoredTrack> lire(std::string_view valeur, bool blob);

}  // namespace tessera::ancien_set_catalogue
