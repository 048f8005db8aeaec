// The JSON forms of the collection manager's enrichment records: a scanned track with its
// proposal rows (what a scan job gives per track) and the one-track tools' answers (a
// track's sound, its mashup partners, a set ordered from chosen tracks, a Mixed In Key
// song). The tools' rows
// carry the catalogue's own members of the tracks they name ("artist", "title", "bpm"...),
// null when the record lacks one. Answers sort their keys when they are written; the forms
// keep the members in the order the page reads them.
// Called by the enrichment routes (manage_enrichment_routes.cpp). Thread-safety: pure
// functions; the catalogue is an immutable snapshot.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "tessera/analysis/mik.hpp"
#include "tessera/enrichment/scan.hpp"
#include "tessera/enrichment/tools.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/sets/mashup.hpp"
#include "tessera/sets/setbuilder.hpp"
#include "tessera/enrichment/calibration.hpp"
#include "tessera/sound/anlz.hpp"

namespace api::manage_api {

using Json = nlohmann::ordered_json;

// {"field", "label", "current", "value", "shown", "source"}, then "confidence" and
// "checked" when the row has them; values as texts or whole numbers.
Json proposal_form(const tessera::enrichment::Proposal& row);
// {"id", "found": false, "why"} or {"id", "found": true, "note", "proposals"}.
Json scan_form(const tessera::enrichment::ScanResult& result);
// {"id", "found": false, "why"} or {"id", "found": true, "proposals": []}.
Json calibration_step_form(const tessera::enrichment::CalibrationStep& step);

// "mood", "intro_beats", "intro_seconds", "intro_bars", "outro_beats", "outro_seconds",
// "outro_bars", "first_chorus_seconds" (the integer 0 without a chorus) and "phrases"
// (per phrase "kind", "start", "bars"); the empty object without a structure.
Json structure_form(const std::optional<tessera::anlz::StructureSummary>& summary);

// Members id, shift, relation, mik_rule, shifted_key, tempo_gap, tempo_factor, score, reasons.
Json match_form(const tessera::mashup::Match& match);
// {"count", "shape", "harmonic_ok", "harmonic_share" (only with a share), "bpm_jumps",
// "played_before", "unknown_energy"}.
Json summary_form(const tessera::setbuilder::Summary& summary);
// {"order", "steps", "summary"}: a step's "harmony", "bpm_jump" and "played_before" from
// position 2, its "sound" and "vocal" only with a Sound (null when unknown).
Json set_form(const tessera::setbuilder::Result& result);

// {"id", "has_fingerprint", "vocal" (null outside the sound index), "structure",
// "neighbours" (each "id", "similarity", "vocal" and the catalogue's "artist", "title",
// "bpm", "key", "energy", "playlists"), "indexed"}.
Json sound_form(const tessera::enrichment::Sound& sound, const tessera::manage::Catalog& catalog);
// {"id", "anchor" (the catalogue's "key", "bpm", "energy", then "vocal" and "mik"), "pool",
// "mashups" (each the match's members, the catalogue's "artist", "title", "bpm", "key",
// "energy", "playlists", then "vocal" and, when Mixed In Key knows its file, "mik"
// {"confidence" (2 decimals), "intro_energy", "peak_energy"}), "songs"}.
Json mashups_form(const tessera::enrichment::Mashups& mashups, const tessera::manage::Catalog& catalog);
// set_form with its "rationale".
Json ordered_set_form(const tessera::enrichment::OrderedSet& set);

// {"key", "confidence" (2 decimals), "second_key", "energy", "lufs" (1 decimal), "clipped",
// "tempo" (2 decimals), "curve" [{"start", "length" (whole), "energy"}], "cues" [{"time", "energy"}]}.
Json mik_form(const tessera::mik::MikSong& song);

}  // namespace api::manage_api
