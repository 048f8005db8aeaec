// The studio's preview sessions: the table's bound, the refusal of a token gone, and the
// desktop's M3U8 of a set kept by the application's studio.
#include "services/studio_sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/app_state.hpp"
#include "services/studio.hpp"

namespace {

// The list is moved into a shared constant vector, the form a session holds it in; the other
// fields keep their defaults.
std::shared_ptr<services::PreviewSession> session_of(std::vector<tessera::studio::StudioTrack> tracks) {
  auto session = std::make_shared<services::PreviewSession>();
  session->tracks = std::make_shared<const std::vector<tessera::studio::StudioTrack>>(std::move(tracks));
  return session;
}

// Turns the outcome of a lookup into text, so that a token kept and a token refused are checked
// the same way. The test calling it holds the table's lock throughout.
std::string refusal_of(services::PreviewSessions& sessions, const std::string& token) {
  try {
    sessions.find(token);
  } catch (const tessera::studio::Invalid& e) {
    return e.what();
  }
  return "found";
}

TEST(PreviewSessions, TheOldestGoesWhenTheTableIsFull) {
  services::PreviewSessions sessions;
  std::lock_guard hold(sessions.lock());
  std::vector<std::string> tokens;
  // The `<=` keeps one session more than the table holds: 61 tokens for a bound of 60, so exactly
  // one must go.
  for (std::size_t i = 0; i <= services::kMaxSessions; ++i) tokens.push_back(sessions.keep(session_of({})));
  ASSERT_EQ(tokens.size(), 61u);
  EXPECT_EQ(tokens[0].size(), 32u);
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(refusal_of(sessions, tokens[0]), "Cet aperçu a expiré. Actualise la sélection.");
  // The second oldest is still there, so the table gave up a single session and not a batch of
  // them.
  EXPECT_EQ(refusal_of(sessions, tokens[1]), "found");
  EXPECT_EQ(refusal_of(sessions, tokens[60]), "found");
  // A token never given out gets the same message as one pushed out: the caller cannot tell them
  // apart.
  EXPECT_EQ(refusal_of(sessions, "inconnu"), "Cet aperçu a expiré. Actualise la sélection.");
}

TEST(PreviewSessions, TheDesktopReadsTheSetsOfTheApplicationsStudio) {
  services::StateOptions options;
  options.database = "/nulle-part/master.db";
  services::AppState state(std::move(options));
  const auto studio = state.studio();
  // The application's studio keeps its sets in the state's table, which the desktop asks.
  EXPECT_EQ(&studio->lock(), &state.sessions()->lock());
  tessera::studio::StudioTrack track;
  track.title = "Un";
  track.artist = "Ana";
  track.path = "/musique/un.wav";
  track.seconds = 2;
  std::string token;
  {
    // The lock covers only the keeping of the session; the block ends before the two m3u_bytes
    // calls, which are made without it held.
    std::lock_guard hold(studio->lock());
    token = state.sessions()->keep(session_of({track}));
  }
  // The track's fields make the entry: 2 seconds, then "Ana - Un", then its path on a line of its
  // own.
  const auto desktop = services::m3u_bytes(*state.sessions(), token, state.database());
  EXPECT_EQ(desktop, "#EXTM3U\n#EXTINF:2,Ana - Un\n/musique/un.wav\n");
  // The set was put in through the state's table and is read here through the studio: the same
  // token must give the same bytes both ways.
  EXPECT_EQ(studio->m3u_bytes(token), desktop);
}

}  // namespace
