// The wish list of tracks to find, kept in wishlist.json as a JSON array of items (objects
// with text "artist", "title", "mix" and "added", in that order, other members kept): read
// from the file at each call, changed by one read-change-write. An unreadable file is set
// aside under a numbered name before a change writes the new list, never overwritten.
// Callers: the route group "owned" keeps one (api/owned_api.cpp).
// Thread-safety: the changes of one Wishlist run one at a time under its lock; reading
// takes no lock (the file is replaced atomically). Throws the file system's errors when the
// list cannot be written.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace services {

// APP_SUPPORT_DIR / "wishlist.json".
std::filesystem::path WISHLIST_FILE();
// Appended to the name of an unreadable list set aside (then ".2", ".3"... when taken).
inline constexpr std::string_view BROKEN_SUFFIX = ".illisible";

class Wishlist {
 public:
  // `file` gives the list's place at each call.
  explicit Wishlist(std::function<std::filesystem::path()> file);

  // The stored entries that are items, in their order; none when the file is missing,
  // unreadable (logged), not UTF-8 JSON or not an array.
  nlohmann::ordered_json items() const;

  // The items after adding the named track at the end, with its `mix` and the date it is
  // `added`, unless an item of the same track is there (tessera::owned::with_item); the
  // file is written only when the list changed.
  nlohmann::ordered_json add(std::string_view artist, std::string_view title, std::string_view mix,
                             std::string_view added);
  // The items after removing every item of the named track; written only when one went.
  nlohmann::ordered_json remove(std::string_view artist, std::string_view title);

 private:
  nlohmann::ordered_json change(const std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>& apply);

  const std::function<std::filesystem::path()> file_;
  std::mutex lock_;
};

}  // namespace services
