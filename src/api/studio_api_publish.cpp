// The studio's routes that reach beyond the set: publication as a rekordbox playlist
// through the collection manager's write wrapper, next-track suggestions from the DJ's
// history and the cloud, and insertion of a collection track.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "api/batch_refusal.hpp"
#include "api/edit_forms.hpp"
#include "api/studio_api_internal.hpp"
#include "base/text.hpp"
#include "base/platform_words.hpp"
#include "tessera/rbops/rbops_tree.hpp"

namespace api::studio_api::detail {

namespace {

using nlohmann::ordered_json;
using tessera::studio::Invalid;
using web::Response;
namespace studio = tessera::studio;

constexpr std::string_view kBadFolder = "Choisis un dossier rekordbox valide.";
constexpr std::string_view kCollectionMoved = "La collection a changé depuis cet aperçu. Actualise-le avant l’envoi.";
constexpr std::string_view kNoRekordbox = "Ouvre une collection rekordbox sur " TESSERA_THIS_COMPUTER " pour y créer cette playlist.";
constexpr std::string_view kDuplicates =
    "Cette sélection contient plusieurs occurrences d’un morceau. Le M3U8 conserve leur ordre.";
constexpr std::string_view kNotCreated = "rekordbox n’a pas créé la playlist.";
constexpr std::string_view kTrackGoneFromSet = "Ce morceau ne figure plus dans le set.";
// Each refusal of an insertion says its own reason.
constexpr std::string_view kBadInsertId = "Choisis un morceau de la collection à insérer.";
constexpr std::string_view kBadInsertPlace = "Place d’insertion invalide dans cette sélection.";
constexpr std::string_view kAlreadyInSet = "Ce morceau figure déjà dans le set.";
constexpr std::string_view kSetFull = "Insertion impossible dans cette sélection (80 morceaux au maximum).";
constexpr std::string_view kInsertMoved = "La collection a changé. Actualise ton set.";
constexpr std::string_view kNotInCollection = "Ce morceau est absent de la collection.";

// The limit is tested before a track is added, so a set of 79 tracks can still grow to 80 and a
// set of 80 is refused.
constexpr std::size_t kMaxSetTracks = 80;

// Accepts the word "root" or a text made only of digits. The empty text is refused explicitly,
// because all_of over no characters would be true. So "12" passes, while "" and "12a" do not.
bool is_folder_id(const std::string& parent) {
  if (parent == "root") return true;
  const auto points = base::text::to_u32(parent);
  if (points.empty()) return false;
  return std::all_of(points.begin(), points.end(),
                     [](char32_t cp) { return base::text::digit_value(cp).has_value(); });
}

// The rekordbox ids of a session's tracks, in order; refuses a moved collection, an empty
// set, an unmatched Lexicon track and a track listed twice.
std::vector<std::string> resolve(Studio& studio, const PreviewSession& session) {
  // The ids in the session belong to the collection as it was when the set was built. With another
  // signature they could name other tracks or none, so nothing is published from them.
  if (studio.signature(session.source) != session.revision) throw Invalid(std::string(kCollectionMoved));
  std::vector<std::string> ids;
  for (const auto& t : *session.tracks) ids.push_back(t.id);
  if (ids.empty()) throw Invalid(std::string(studio::kEmptySelection));
  // Only Lexicon ids need translating. For the other source the session's ids go to rekordbox as
  // they are.
  if (session.source == "lexicon") {
    const Resolution r = studio.world().lexicon.resolve(ids);
    // This is tested before completeness, so that an absent rekordbox collection gets its own
    // message instead of match counts.
    if (!r.rekordbox_available) throw Invalid(std::string(kNoRekordbox));
    // A partial match publishes nothing. With 12 tracks, 10 matched, 1 unmatched and 1 ambiguous,
    // the refusal reads "10 sur 12" followed by the two other counts.
    if (!r.complete) {
      throw Invalid(std::to_string(r.matched) + " sur " + std::to_string(r.total) + " correspondances certaines. " +
                    std::to_string(r.unmatched) + " sans correspondance, " + std::to_string(r.ambiguous) +
                    " ambiguës. Retrouve les fichiers dans rekordbox ou exporte la sélection en M3U8.");
    }
    ids = r.track_ids;
  }
  // The test runs on the translated ids, so it also catches two different Lexicon tracks that lead
  // to one rekordbox track. For A, B, A the set holds 2 ids against 3 in the list, and the
  // publication is refused.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  if (distinct.size() != ids.size()) throw Invalid(std::string(kDuplicates));
  return ids;
}

// Brings both sources to one shape for personal_after. Lexicon sessions arrive ready made and
// without breaks, while each rekordbox set is copied with its own breaks.
std::vector<studio::PlayedSequence> history(Studio& studio, const std::string& source) {
  if (source == "lexicon") return studio.world().lexicon.sessions();
  std::vector<studio::PlayedSequence> out;
  const auto library = studio.world().library();
  for (const auto& set : library->sets) {
    studio::PlayedSequence seq;
    seq.ids.assign(set.tracks.begin(), set.tracks.end());
    seq.breaks = set.breaks;
    out.push_back(std::move(seq));
  }
  return out;
}

// A suggestion as the page shows it: the history's with its count of sessions, the
// cloud's with its local track or null.
ordered_json suggestion_form(const studio::Suggestion& s) {
  // A session count marks a suggestion from the history. Such a suggestion must carry its local
  // track, since it is dereferenced here without a test; only the form below allows for its
  // absence.
  if (s.sessions) {
    return {{"title", s.title},
            {"artist", s.artist},
            {"local", *s.local},
            {"sessions", *s.sessions},
            {"present", s.present}};
  }
  return {{"title", s.title},
          {"artist", s.artist},
          {"local", s.local ? ordered_json(*s.local) : ordered_json(nullptr)},
          {"present", s.present}};
}

}  // namespace

Response publish(Studio& studio, web::Request& req, const std::string& token) {
  const auto body = body_object(req);
  const std::string name = studio::checked_name(name_member(body));
  std::string parent = "root";
  // An absent "parent" means the root, but a member that is present must be a valid folder text:
  // null or a number is refused.
  if (const auto p = body.find("parent"); p != body.end()) {
    if (!p->is_string() || !is_folder_id(p->get<std::string>())) throw Invalid(std::string(kBadFolder));
    parent = p->get<std::string>();
  }
  // Held from the lookup in `writes` to the recording of the answer. Otherwise two identical
  // requests could both find nothing recorded and create the playlist twice.
  std::lock_guard hold(studio.lock());
  const auto session = studio.snapshot(token);
  // The same folder and name on the same session answers the first publication again.
  if (const auto done = session->writes.find({parent, name}); done != session->writes.end()) {
    return Response::json(done->second);
  }
  // Comes after the lookup, so a repeated request gets its first answer even if the collection's
  // signature has moved since. Its refusals are thrown outside the try below and do not pass
  // through write_refusal.
  const auto ids = resolve(studio, *session);
  const ordered_json op{{"op", "create"}, {"parent", parent}, {"name", name}, {"tracks", ids}};
  const auto& world = studio.world();
  const auto db = world.database();
  ordered_json report;
  try {
    tessera::rbops_tree::TreeOptions options;
    options.limit = world.limit("arborescence");
    report = edit_forms::edit_playlist_tree(ordered_json::array({op}), options,
                                            tessera::rbops::Target{db, world.backup_dir(), world.batch_world});
  } catch (...) {
    // Nothing is recorded in `writes` on this path, so the same folder and name can be tried
    // again.
    return write_refusal(std::current_exception());
  }
  // One operation was sent, so an empty or missing list of applied operations means no playlist
  // exists. The answer is 409 and is not recorded either.
  const auto applied = report.find("appliques");
  if (applied == report.end() || !applied->is_array() || applied->empty()) return Response::error(409, kNotCreated);
  ordered_json answer{{"name", name}, {"count", ids.size()}, {"id", applied->front().value("id", ordered_json())}};
  // The key is the folder and the name together: the same name under another folder is a new
  // publication.
  session->writes[{parent, name}] = answer;
  return Response::json(answer);
}

Response after(Studio& studio, const std::string& token, std::size_t position) {
  // The shared pointer and the copied track outlive the first locked block, so the slow reads that
  // follow need nothing from the session table.
  std::shared_ptr<PreviewSession> session;
  StudioTrack track;
  {
    std::lock_guard hold(studio.lock());
    session = studio.snapshot(token);
    // Positions count from zero: a set of 12 tracks accepts 0 to 11.
    if (position >= session->tracks->size()) throw Invalid(std::string(kTrackGoneFromSet));
    track = (*session->tracks)[position];
  }
  // The history and the cloud are read without the lock: the cloud may wait on the network.
  const auto counts = studio::personal_after(history(studio, session->source), track.id);
  std::vector<CloudRow> rows;
  if (studio.world().cloud_after) {
    try {
      rows = studio.world().cloud_after(track.artist, track.title);
    } catch (const CloudFailure&) {
      // A cloud failure is reported only when the history has nothing to offer. Otherwise the
      // answer is built from the history alone, with `rows` empty.
      if (counts.empty()) throw;
    }
  }
  std::lock_guard hold(studio.lock());
  // The index covers the whole library, not just the rule's playlist, so a suggestion from outside
  // that playlist can still be matched to a local track.
  auto [revision, index] = studio.index_of(whole_library(session->rule));
  std::set<std::string> in_set;
  for (const auto& t : *session->tracks) in_set.insert(t.id);
  ordered_json suggestions = ordered_json::array();
  for (const auto& suggestion : studio::suggestions_after(counts, rows, *index, in_set))
    suggestions.push_back(suggestion_form(suggestion));
  return Response::json(ordered_json{{"suggestions", std::move(suggestions)}});
}

Response insert(Studio& studio, web::Request& req, const std::string& token) {
  const auto body = body_object(req);
  const auto id_member = body.find("id");
  const auto after_member = body.find("after");
  std::lock_guard hold(studio.lock());
  const auto session = studio.snapshot(token);
  const auto& tracks = *session->tracks;
  if (id_member == body.end() || !id_member->is_string()) throw Invalid(std::string(kBadInsertId));
  const std::string id = id_member->get<std::string>();
  // "after" is the zero-based position of the track that will precede the new one. A number
  // written with a fraction, such as 2.0, is not an integer here and is refused.
  if (after_member == body.end() || !after_member->is_number_integer()) throw Invalid(std::string(kBadInsertPlace));
  // The sign is tested while the value is still read as signed, since the conversion below would
  // turn -1 into a huge unsigned number.
  if (!after_member->is_number_unsigned() && after_member->get<std::int64_t>() < 0) {
    throw Invalid(std::string(kBadInsertPlace));
  }
  const auto place = after_member->get<std::uint64_t>();
  // Guarantees that place + 1 is at most the size, which the iterators below rely on. An empty set
  // therefore refuses every insertion.
  if (place >= tracks.size()) throw Invalid(std::string(kBadInsertPlace));
  if (std::any_of(tracks.begin(), tracks.end(), [&](const StudioTrack& t) { return t.id == id; })) {
    throw Invalid(std::string(kAlreadyInSet));
  }
  if (tracks.size() >= kMaxSetTracks) throw Invalid(std::string(kSetFull));
  auto [revision, index] = studio.index_of(whole_library(session->rule));
  // The new row comes from the current index and the others from the session. Equal revisions
  // ensure that one set never mixes two states of the collection.
  if (revision != session->revision) throw Invalid(std::string(kInsertMoved));
  auto row = index->find(id);
  if (!row) throw Invalid(std::string(kNotInCollection));
  // For A, B, C and place 1, this copies A and B, then X is added and C follows: A, B, X, C. The
  // session's own list stays untouched.
  std::vector<StudioTrack> grown(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(place) + 1);
  grown.push_back(std::move(*row));
  grown.insert(grown.end(), tracks.begin() + static_cast<std::ptrdiff_t>(place) + 1, tracks.end());
  // The total can exceed the tracks kept: 200 with 12 tracks stays 200 after an insertion, while
  // 12 with 12 becomes 13.
  const auto total = std::max(session->total, static_cast<std::int64_t>(grown.size()));
  // The result is stored as another session that keeps the saved link, so saving it updates the
  // same stored set.
  return Response::json(kept_form(studio.keep(session->rule, total, std::move(grown), revision, session->saved)));
}

}  // namespace api::studio_api::detail
