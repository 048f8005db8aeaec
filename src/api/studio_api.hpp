// The set studio's route group "studio" (URL prefix /api/studio) over the studio's state
// (services/studio.hpp): its cache of collection indexes and its table of preview sessions
// (at most 60, each a built set under a random 32-hex token). Routes, in order: POST /preview, POST /set/<token>/order,
// GET /set/<token>/audio/<int:position>, GET /set/<token>/m3u8, POST /set/<token>/rekordbox,
// GET /rules, POST /rules, DELETE /rules/<rule_id>, POST /set/<token>/save,
// GET /saved/<saved_id>, POST /set/<token>/after/<int:position>, POST /set/<token>/insert.
// The catalogue-file group (api/catalogue_fichiers_api) is nested at /catalogue.
// Sources (services/studio_sources.hpp): the rekordbox collection through the collection
// manager's catalogue; Lexicon DJ through the Lexicon cache (services::lexicon_source); the
// cloud's next-track rows through a seam of World (services/studio.hpp).
// The sessions themselves are the application's (services/studio_sessions.hpp), where the
// desktop shell asks the M3U8 document of the set on screen.
// Callers: the application mounts the group first; the waveform overviews
// (services/studio_waveforms.hpp) read sessions.
// Thread-safety: the session table's re-entrant lock guards the index cache too; it is
// held while an index is built, across a whole publication, and released by the
// next-track route while it reads the history and asks the cloud. A session's track list
// is never changed once stored, so it may be read after the lock is released.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "api/catalogue_fichiers_api.hpp"
#include "http/web.hpp"
#include "services/studio.hpp"
#include "tessera/studio/studio.hpp"
#include "tessera/studio/suggestions.hpp"

namespace api {

namespace studio_api {

using tessera::studio::Rule;
using tessera::studio::StudioTrack;
// A source's change signature as text; only compared for equality.
using Revision = services::StudioIndexes::Revision;

// A library that cannot be reached (answered 503 with its French text).
using services::SourceUnavailable;
// A failed call to the product's cloud service (answered 502 with its French text).
using services::CloudFailure;

// What Lexicon DJ's matching of tracks to rekordbox gives, and Lexicon DJ as the studio
// reads it (services::lexicon_source fills it).
using Resolution = services::StudioResolution;
using services::LexiconSource;

// One row of the cloud's tracks played after a track.
using CloudRow = tessera::studio::CloudRow;

// What the studio reaches and the studio's state (services/studio.hpp).
using World = services::StudioWorld;
using services::KeptSet;
using services::Studio;

using services::PreviewSession;
using services::SavedLink;
using services::StoredSet;

// A session just stored as the page takes it: token, total, and the public form of each
// track.
nlohmann::ordered_json kept_form(const KeptSet& kept);

// The public form of a track of a session: id, title, artist, genre, bpm, energy, key,
// seconds, transition when the set was ordered, and audio (a local path is known).
nlohmann::ordered_json public_track(const StudioTrack& track);

}  // namespace studio_api

// The group "studio", its routes registered in order on `studio` (the application's; one
// of the group's own when null), with the catalogue-file group nested at /catalogue on the
// seams `catalogue`, whose empty library and catalogue are the studio's.
web::RouteGroup studio_bp(std::shared_ptr<studio_api::Studio> studio = nullptr, CatalogueWorld catalogue = {});

}  // namespace api
