// The set studio's preview sessions: each built set kept under a random 32-hex token, at
// most kMaxSessions of them (the oldest goes first), and the M3U8 document of one of them
// as the rekordbox of the library reads it. One table per application (AppState::sessions);
// the studio's route group keeps and reads its sessions here, and the desktop shell's
// "save as" asks m3u_bytes with the token of the set on screen.
// Thread-safety: one re-entrant lock (lock()) guards the table and every session; the
// studio's route group holds it for its own index cache too, across a whole publication.
// A session's track list is never changed once stored, so it may be read after the lock
// is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/studio/studio.hpp"
#include "tessera/studio/studio_sets.hpp"

namespace services {

inline constexpr std::size_t kMaxSessions = 60;
inline constexpr std::string_view kSessionExpired = "Cet aperçu a expiré. Actualise la sélection.";

// A saved set as stored: name, recipe JSON text, tracks JSON text.
struct StoredSet {
  std::string name, rule, tracks;
  bool operator==(const StoredSet&) const = default;
};
struct SavedLink {
  std::string id;
  StoredSet content;
};

// One built set kept under a token. Only `writes` and `saved` change after it is stored.
struct PreviewSession {
  std::string source;
  tessera::studio::Rule rule;
  std::int64_t total = 0;
  std::string revision;  // the source's change signature as text
  std::shared_ptr<const std::vector<tessera::studio::StudioTrack>> tracks;
  // (parent, name) -> the answer of the playlist created in rekordbox from this session.
  std::map<std::pair<std::string, std::string>, nlohmann::ordered_json> writes{};
  std::optional<SavedLink> saved{};
};

class PreviewSessions {
 public:
  // The lock of the table and of its sessions.
  std::recursive_mutex& lock() { return lock_; }
  // Keeps `session` under a new random token, which it returns. Caller holds lock().
  std::string keep(std::shared_ptr<PreviewSession> session);
  // The session of a token; throws tessera::studio::Invalid(kSessionExpired) for a token
  // never given or gone. Caller holds lock().
  std::shared_ptr<PreviewSession> find(const std::string& token);

 private:
  std::recursive_mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<PreviewSession>>> sets_;  // oldest first
};

// The UTF-8 bytes of the M3U8 document of session `token` of `sessions`, its paths as the
// rekordbox of `database` names them (drive letters under Wine). Throws
// tessera::studio::Invalid with the French message for an unknown or expired token
// (kSessionExpired), an empty set ("La sélection est vide.") or a track without an
// exportable local path. Takes the lock only to look the session up.
std::string m3u_bytes(PreviewSessions& sessions, const std::string& token, const std::filesystem::path& database);

}  // namespace services
