/*
 * Stores sessions in order of arrival, finds them by token, and writes one set's M3U8 document
 * from its shared track list.
 */
#include "services/studio_sessions.hpp"

#include <nlohmann/json.hpp>

#include "base/secure_random.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

std::string PreviewSessions::keep(std::shared_ptr<PreviewSession> session) {
  std::string token = base::secure_random::uuid4_hex();
  sets_.emplace_back(token, std::move(session));
  // The new session is at the back, so it stays: a 61st entry drops the first.
  if (sets_.size() > kMaxSessions) sets_.erase(sets_.begin());
  return token;
}

std::shared_ptr<PreviewSession> PreviewSessions::find(const std::string& token) {
  for (const auto& [t, session] : sets_) {
    if (t == token) return session;
  }
  throw tessera::studio::Invalid(std::string(kSessionExpired));
}

std::string m3u_bytes(PreviewSessions& sessions, const std::string& token, const std::filesystem::path& database) {
  std::shared_ptr<const std::vector<tessera::studio::StudioTrack>> tracks;
  {
    // Held for the lookup only; the copied pointer keeps the list alive even if the session is
    // evicted meanwhile.
    std::lock_guard hold(sessions.lock());
    tracks = sessions.find(token)->tracks;
  }
  // The list is for the rekordbox of this library: under Wine it names files by drive letter.
  const tessera::rekordbox::Installation place = tessera::rekordbox::installation_of(database);
  // Without drives the document takes the tracks' paths directly; otherwise each path goes through
  // stored_path.
  if (place.drives.empty()) return tessera::studio::m3u_document(*tracks);
  return tessera::studio::m3u_document(
      *tracks, [&place](const std::string& path) { return tessera::rekordbox::stored_path(path, place); });
}


}  // namespace services
