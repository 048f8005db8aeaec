// The enrichment routes of the group "manage": jobs, one-track tools and energy routes.
#include <cmath>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "api/enrichment_forms.hpp"
#include "api/manage_enrichment.hpp"
#include "base/jsontext.hpp"
#include "services/enrichment_state.hpp"
#include "base/text.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/analysis/mik.hpp"
#include "tessera/enrichment/calibration.hpp"
#include "tessera/enrichment/tools.hpp"
#include "tessera/sets/mashup.hpp"

namespace api::manage_api {

using services::Manager;

namespace {

namespace fs = std::filesystem;
namespace enrichment = tessera::enrichment;
namespace energy_store = tessera::energy_store;
using nlohmann::ordered_json;
using web::Request;
using web::Response;

// The two "inconnu" texts go out with status 404, kNoFfmpeg with 503 and kNothingToCompute with
// 400.
inline constexpr std::string_view kUnknownJob = "Passage inconnu.";
inline constexpr std::string_view kUnknownTrack = "Morceau inconnu.";
inline constexpr std::string_view kNoFfmpeg = "ffmpeg est introuvable : l'analyse locale est impossible.";
inline constexpr std::string_view kNothingToCompute = "Aucun morceau sans énergie Mixed In Key à calculer.";

Response answer(const ordered_json& body, int status = 200) { return Response::json(body, status); }

// A value counts as set unless absent, false, null, 0, "", [] or {}.
bool truth(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Reading as double covers integers and fractions alike: 0 and 0.0 are unset, while -1 and 0.5
  // are set.
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();  // json::empty() is false for texts
  if (value.is_array() || value.is_object()) return !value.empty();
  // Reached by the kinds nlohmann adds beyond plain JSON, such as binary values.
  return true;
}
// `otherwise` applies when the key is absent. A key that is present decides by its value, so
// {"strict": null} gives false even where the default is true, and the text "false" gives true
// because it is not empty.
bool flag(const nlohmann::json& body, const char* key, bool otherwise = false) {
  const auto it = body.find(key);
  return it == body.end() ? otherwise : truth(*it);
}

// "ids": 1 to MAX_SCAN texts, or nothing.
std::optional<std::vector<std::string>> job_ids(const nlohmann::json& body) {
  // The type is tested before the size, and a single entry that is not a text refuses the whole
  // list instead of being skipped. Order and duplicates are kept as sent, and the ids are not
  // compared with the catalog here.
  const auto it = body.find("ids");
  if (it == body.end() || !it->is_array() || it->empty() || it->size() > enrichment::MAX_SCAN) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& id : *it) {
    if (!id.is_string()) return std::nullopt;
    ids.push_back(id.get<std::string>());
  }
  return ids;
}
Response bad_ids() {
  return Response::error(400, "De 1 à " + std::to_string(enrichment::MAX_SCAN) + " morceaux par passage.");
}

// An unset label ("", 0, null) is treated like a missing one, so 12 ids without a usable label
// give "12 morceaux".
std::string job_label(const nlohmann::json& body, std::size_t count) {
  const auto it = body.find("label");
  if (it != body.end() && truth(*it)) return base::jsontext::text_or_json(*it);
  return std::to_string(count) + " morceaux";
}

// Starts a job, answering {"job": id}, or 429 with the refusal when too many run.
Response start(Manager& m, const std::string& kind, const std::string& label, std::vector<std::string> ids,
               enrichment::Work work, ordered_json options, std::function<void()> finish = {}) {
  // The refusal is the one exception turned into an answer here; anything else thrown while
  // starting leaves the handler. When the start is refused, the ids and closures moved in are
  // gone, so the caller must not use them afterwards.
  try {
    return answer({{"job", m.enrichment().jobs.start(kind, label, std::move(ids), std::move(work), std::move(options),
                                                      std::move(finish))}});
  } catch (const enrichment::TooManyJobs& e) {
    return Response::error(429, e.what());
  }
}

// An integer query parameter: `absent` without it, `empty` when it is empty, else read
// (a text that is no integer fails the request) and brought into [low, high].
std::int64_t int_arg(const Request& req, const char* name, std::int64_t absent, std::int64_t empty, std::int64_t low,
                     std::int64_t high) {
  // Absent and empty are kept apart because a route may want different values for them:
  // mashups_for takes MAX_SHIFT without "shift" but 0 for "shift=". Neither of these two values
  // goes through the clamp, so the caller must pass ones already in range.
  const auto given = req.arg(name);
  if (!given) return absent;
  if (given->empty()) return empty;
  const auto value = base::text::parse_int(*given);
  if (!value) throw std::invalid_argument(std::string("paramètre ") + name + " invalide");
  // A number out of range is corrected, not refused: with low = 1, "count=0" and "count=-5" both
  // read as 1. std::clamp needs low <= high.
  return std::clamp(*value, low, high);
}

// The per-track result of an enrichment job. Both shapes carry "id" and "found", and a reader must
// test "found" first: "why" exists when it is false, "source", "url" and "proposals" when it is
// true.
ordered_json enrich_json(const tessera::enrich::Result& result) {
  if (!result.found) return {{"id", result.id}, {"found", false}, {"why", result.why}};
  // A value holds either a text or a 64-bit integer, and each keeps its JSON type, so a year held
  // as an integer is written 1998 and not "1998". A further alternative added to the variant would
  // make the second std::get throw.
  auto value = [](const tessera::enrich::Value& v) {
    return std::holds_alternative<std::string>(v) ? ordered_json(std::get<std::string>(v))
                                                   : ordered_json(std::get<std::int64_t>(v));
  };
  ordered_json rows = ordered_json::array();
  for (const auto& row : result.proposals) {
    rows.push_back({{"field", row.field},
                    {"current", value(row.current)},
                    {"value", value(row.value)},
                    {"source", row.source},
                    {"confidence", row.confidence},
                    {"detail", row.detail},
                    {"checked", row.checked}});
  }
  return {{"id", result.id}, {"found", true}, {"source", result.source}, {"url", result.url}, {"proposals", rows}};
}

using tessera::manage::text_of;
using tessera::manage::CatalogTrack;

// The year an enrichment compares: a year held as text fails the track, as the reading of
// a number out of its JSON form fails it.
std::int64_t year_of(const CatalogTrack& track) {
  // get<std::int64_t>() throws nlohmann's type_error when the JSON form is not a number. The call
  // is made inside the job's work, once the request has already been accepted.
  return tessera::manage::json_of<ordered_json>(track.year).get<std::int64_t>();
}

// Mixed In Key's non-zero energies by path, from the cached songs.
energy_store::MikEnergies mik_energies(Manager& m) {
  energy_store::MikEnergies energies;
  // Named: a range-for over `*get()` would free a map held by nobody else before the loop.
  const auto songs = m.enrichment().mik.get();
  for (const auto& [path, song] : *songs) {
    // Zero energies are left out instead of being stored as 0, so whoever receives the map finds
    // no entry for such a path. The map returned is a copy, independent of the cached songs.
    if (song.energy != 0.0) energies.insert_or_assign(path, song.energy);
  }
  return energies;
}



// ---------------------------------------------------------------------------
// Jobs

// The fields an enrichment asks for: "fields" as a list, a text of one-letter names or an
// object's keys, each kept when it is one of ENRICH_FIELDS; all of them when none is
// given, year and genre when none is kept. Throws std::invalid_argument for another value.
std::vector<std::string> enrich_fields(const nlohmann::json& body) {
  std::vector<std::string> fields;
  // An unset "fields" (null, "" or []) takes the branch for a missing one and asks for all of
  // ENRICH_FIELDS. A list holding nothing but unknown names is different: it gets through here,
  // keeps nothing and ends with year and genre.
  if (const auto given = body.find("fields"); given != body.end() && truth(*given)) {
    // Names are kept in the order of the request, and a name sent twice is kept twice. Unknown
    // names are dropped silently, as are list items that are not texts.
    auto keep = [&](const std::string& name) {
      for (const auto field : enrichment::ENRICH_FIELDS) {
        if (name == field) fields.push_back(name);
      }
    };
    if (given->is_array()) {
      for (const auto& item : *given) {
        if (item.is_string()) keep(item.get<std::string>());
      }
    } else if (given->is_string()) {
      for (const char c : given->get<std::string>()) keep(std::string(1, c));
    } else if (given->is_object()) {
      for (const auto& [key, value] : given->items()) keep(key);
    } else {
      throw std::invalid_argument("fields illisible");
    }
  } else {
    for (const auto field : enrichment::ENRICH_FIELDS) fields.emplace_back(field);
  }
  if (fields.empty()) fields = {"year", "genre"};
  return fields;
}

// The public edition is turned away before the body is read. After that, ids and fields are both
// checked before the job starts, so a malformed request never creates one.
Response enrich_start(Manager& m, Request& req) {
  if (m.world().publique()) web::abort(404);
  const auto body = req.json_object();
  const auto ids = job_ids(body);
  if (!ids) return bad_ids();
  const auto fields = enrich_fields(body);
  // Both flags default to true: a body holding just "ids" asks for the strict enrichment limited
  // to empty fields.
  const bool only_empty = flag(body, "only_empty", true);
  const bool strict = flag(body, "strict", true);
  ordered_json options{{"fields", fields}, {"only_empty", only_empty}, {"strict", strict}};
  // The job runs in the background after this request has been answered, so the closure captures
  // copies and must not refer to `body`, `req` or other locals of the handler.
  auto work = [fields, only_empty, strict, world = m.enrichment().world.enrich](const CatalogTrack& track) {
    // The fields are filled by position: id, artist, title, path, genre, label, album, year. Most
    // of them are texts, so swapping two would still compile and compare the wrong fields.
    tessera::enrich::EnrichmentTrack t{track.id,            text_of(track.artist), text_of(track.title),
                             text_of(track.path), text_of(track.genre),  text_of(track.label),
                             text_of(track.album), year_of(track)};
    return enrich_json(tessera::enrich::enrich_one(t, fields, only_empty, strict, world));
  };
  const auto label = job_label(body, ids->size());
  return start(m, "enrich", label, *ids, work, std::move(options));
}

Response scan_start(Manager& m, Request& req) {
  const auto body = req.json_object();
  const auto ids = job_ids(body);
  if (!ids) return bad_ids();
  // In the public edition "mik" is switched off without an error, where enrich_start refuses
  // outright. The options stored with the job carry the value really used, not the one requested.
  const bool use_mik = flag(body, "mik") && !m.world().publique();
  const bool estimate = flag(body, "estimate");
  const bool infer_genre = flag(body, "infer_genre");
  ordered_json options{{"mik", use_mik}, {"estimate", estimate}, {"infer_genre", infer_genre}};
  // One memo per job: a file is decoded at most once per decoder in the whole job.
  auto memo = std::make_shared<enrichment::AudioMemo>();
  auto work = [use_mik, estimate, infer_genre, memo, world = m.enrichment().world.scan](const CatalogTrack& track) {
    // The destructor calls release() after each track, even when scan_one throws. It runs once the
    // return value has been built, so scan_form is finished before the memo is released.
    struct Release {
      enrichment::AudioMemo& memo;
      ~Release() { memo.release(); }
    } release{*memo};
    return scan_form(enrichment::scan_one(track, use_mik, estimate, infer_genre, world, *memo));
  };
  const auto label = job_label(body, ids->size());
  return start(m, "scan", label, *ids, work, std::move(options));
}

Response jobs(Manager& m, Request&) { return answer({{"jobs", m.enrichment().jobs.list()}}); }

// Takes the job out through forget, while scan_cancel goes through cancel: two separate operations
// on the same id, each answering 404 when the id is unknown.
Response forget_job(Manager& m, Request& req) {
  if (!m.enrichment().jobs.forget(req.view_arg("job_id"))) return Response::error(404, kUnknownJob);
  return answer({{"forgotten", true}});
}

// Jobs of all kinds are started on the same `jobs` object, so this answers for an enrichment,
// energy or calibration id as well as for a scan, whatever the URL suggests. scan_cancel works the
// same way.
Response scan_state(Manager& m, Request& req) {
  const auto state = m.enrichment().jobs.state(req.view_arg("job_id"));
  if (!state) return Response::error(404, kUnknownJob);
  return answer(*state);
}

Response scan_cancel(Manager& m, Request& req) {
  if (!m.enrichment().jobs.cancel(req.view_arg("job_id"))) return Response::error(404, kUnknownJob);
  return answer({{"cancelled", true}});
}

// ---------------------------------------------------------------------------
// One-track tools

Response sound_of(Manager& m, Request& req) {
  // Catalog, library and index are held in named locals until the answer is built, so a reload in
  // the meantime cannot free what the tool is reading.
  const auto catalog = m.current_catalog();
  const auto library = m.world().current_library();
  const auto& id = req.view_arg("track_id");
  // The id is checked before "count" is read, so an unknown track answers 404 even when the count
  // is not a number.
  if (!catalog->tracks.contains(id)) return Response::error(404, kUnknownTrack);
  const auto count = int_arg(req, "count", 20, 20, 1, enrichment::MAX_COUNT);
  const auto index = m.world().sound_index(*library);
  const enrichment::ToolInputs in{*catalog, *library, *index, m.world().share_root()};
  return answer(sound_form(enrichment::sound_of(id, in, static_cast<std::size_t>(count), req.arg("playlist").value_or("")), *catalog));
}

Response mik_for(Manager& m, Request& req) {
  const auto catalog = m.current_catalog();
  const auto& id = req.view_arg("track_id");
  if (!catalog->tracks.contains(id)) return Response::error(404, kUnknownTrack);
  const auto songs = m.enrichment().mik.get();
  const std::string& path = text_of(catalog->tracks.at(id).path);
  // The song is looked up by the exact path text of the catalog track. A track without a match
  // still answers 200 with "found" false and "mik" null, and "songs" then tells whether any Mixed
  // In Key data was loaded at all.
  const bool found = songs->contains(path);
  return answer({{"id", id},
                 {"found", found},
                 {"mik", found ? mik_form(songs->at(path)) : ordered_json(nullptr)},
                 {"songs", songs->size()}});
}

Response mashups_for(Manager& m, Request& req) {
  const auto catalog = m.current_catalog();
  const auto library = m.world().current_library();
  const auto& id = req.view_arg("track_id");
  if (!catalog->tracks.contains(id)) return Response::error(404, kUnknownTrack);
  const auto count = int_arg(req, "count", 20, 20, 1, enrichment::MAX_COUNT);
  // Without "shift" the library's usual MAX_SHIFT applies, and an empty "shift=" means 0. A given
  // number is held between 0 and MAX_SHIFT_ALLOWED, so a negative one also becomes 0.
  const auto shift = int_arg(req, "shift", tessera::mashup::MAX_SHIFT, 0, 0, enrichment::MAX_SHIFT_ALLOWED);
  const auto index = m.world().sound_index(*library);
  const enrichment::ToolInputs in{*catalog, *library, *index, m.world().share_root()};
  const auto songs = m.enrichment().mik.get();
  const auto mashups = enrichment::mashups_for(id, in, static_cast<std::size_t>(count), shift,
                                               req.arg("playlist").value_or(""), *songs);
  return answer(mashups_form(mashups, *catalog));
}

// "ids": 2 to setbuilder::MAX_TRACKS texts.
bool set_ids_ok(const nlohmann::json& body) {
  // order_set relies on this check: it reads the ids with get<std::string>(), which would throw on
  // an entry of another type.
  const auto ids = body.find("ids");
  return ids != body.end() && ids->is_array() && ids->size() >= 2 && ids->size() <= tessera::setbuilder::MAX_TRACKS &&
         std::all_of(ids->begin(), ids->end(), [](const auto& v) { return v.is_string(); });
}

// "peak": a number, a boolean (1 or 0) or a text holding a number; DEFAULT_PEAK otherwise.
double set_peak(const nlohmann::json& body) {
  double peak_value = tessera::setbuilder::DEFAULT_PEAK;
  if (const auto peak = body.find("peak"); peak != body.end()) {
    if (peak->is_number()) {
      peak_value = peak->get<double>();
    } else if (peak->is_boolean()) {
      // nlohmann does not count booleans as numbers, so they need a branch of their own.
      peak_value = peak->get<bool>() ? 1.0 : 0.0;
    } else if (peak->is_string()) {
      const std::string text = base::text::strip(peak->get<std::string>());
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      // The number must fill the whole stripped text: " 0.7 " gives 0.7, while "0.7x" stops early
      // and keeps the default. The empty text is tested separately because strtod then leaves
      // `end` at the start, which is also the end, and would pass as 0.
      if (!text.empty() && end == text.c_str() + text.size()) peak_value = value;
    }
  }
  return peak_value;
}

// The set's options read from the body ("shape", "peak", the two focus flags, the tracks
// to open and close with, "fixed_order"); the history and sound are the caller's.
tessera::setbuilder::Options set_options(const nlohmann::json& body) {
  tessera::setbuilder::Options options;
  const auto shape = body.find("shape");
  // A shape that is not a text becomes its JSON form, so 5 turns into "5" and is left for
  // order_set to compare with SHAPES. An unset one falls back to "arc".
  options.shape = shape != body.end() && truth(*shape) ? base::jsontext::text_or_json(*shape) : "arc";
  options.peak = set_peak(body);
  options.harmonic_focus = flag(body, "harmonic_focus");
  options.bpm_priority = flag(body, "bpm_priority");
  // Each key is paired with the address of the option it fills. A missing or unset key leaves the
  // option at its default.
  for (auto [key, slot] : {std::pair{"open_with", &options.open_with}, std::pair{"close_with", &options.close_with}}) {
    const auto it = body.find(key);
    if (it != body.end() && truth(*it)) *slot = base::jsontext::text_or_json(*it);
  }
  const auto fixed = body.find("fixed_order");
  // Stricter than flag(): the JSON value true is required here, so 1 or "yes" leaves the order
  // free.
  options.fixed_order = fixed != body.end() && fixed->is_boolean() && fixed->get<bool>();
  return options;
}

// The ids and the shape are checked before the catalog, the history and the sound index are
// fetched, so a bad request is refused without that cost. History and sound are optional: a
// failure in either is swallowed and the set is still ordered.
Response order_set(Manager& m, Request& req) {
  const auto body = req.json_object();
  if (!set_ids_ok(body)) {
    return Response::error(400, "De 2 à " + std::to_string(tessera::setbuilder::MAX_TRACKS) + " morceaux.");
  }
  auto options = set_options(body);
  if (std::find(tessera::setbuilder::SHAPES.begin(), tessera::setbuilder::SHAPES.end(), options.shape) ==
      tessera::setbuilder::SHAPES.end()) {
    return Response::error(400, "Forme inconnue.");
  }
  const auto catalog = m.current_catalog();
  std::vector<std::string> ids;
  for (const auto& id : body.at("ids")) ids.push_back(id.get<std::string>());
  try {
    options.history = enrichment::played_pairs(*m.world().current_library());
  } catch (...) {
    options.history.clear();  // the played history only refines the order
  }
  try {
    const auto index = m.world().sound_index(*m.world().current_library());
    // A missing or empty index leaves `sound` unset, the same state as after a failure.
    if (index && index->size() > 0) options.sound = enrichment::set_sound(index);
  } catch (...) {
    options.sound.reset();  // without a sound index the set is built on tempo, key and energy
  }
  return answer(ordered_set_form(enrichment::order_set(ids, *catalog, std::move(options), m.world().publique())));
}

// ---------------------------------------------------------------------------
// Energy

Response energy_state(Manager& m, Request&) {
  // Without a usable model file, "model" is null and the description is the one describe() gives
  // without a model. "available" depends on ffmpeg alone, so it can be true while "model" is null.
  const auto& w = m.enrichment().world;
  const auto model = enrichment::energy_model(w.model_file());
  return answer({{"available", w.scan.estimates.ffmpeg()},
                 {"model", model ? ordered_json(*model) : ordered_json(nullptr)},
                 {"description", model ? tessera::energy::describe(*model) : tessera::energy::describe()}});
}

Response energy_mirabel_state(Manager& m, Request&) {
  const auto catalog = m.current_catalog();
  const auto& w = m.enrichment().world;
  const auto model = w.mik_model();
  const auto store = m.world().load_store();
  const auto mik = mik_energies(m);
  // `doc` points into `model`, which must stay in scope as long as it is used. It is null both
  // when there is no model and when the model is empty, so the code below has a single case to
  // test.
  const nlohmann::json* doc = model && !model->empty() ? &model->doc : nullptr;
  ordered_json pending = ordered_json::array();
  for (const auto* track : energy_store::pending(catalog->tracks, &mik, &store, doc)) {
    pending.push_back(track->id);
  }
  // Falls back to an empty object, so that "tracks" and "cv" come out as null instead of needing
  // their own checks.
  const auto trained = doc && doc->contains("trained_on") && (*doc)["trained_on"].is_object()
                           ? (*doc)["trained_on"]
                           : nlohmann::json::object();
  // The contains() test is required: operator[] on a const JSON object has undefined behaviour for
  // a missing key.
  auto member = [](const nlohmann::json& object, const char* key) {
    return object.contains(key) ? ordered_json(object[key]) : ordered_json(nullptr);
  };
  // Counts catalog tracks whose energy comes from this source, whereas "stored" counts the entries
  // of the store. The two can differ, for instance when a stored track shows an energy from
  // elsewhere.
  const auto shown = std::count_if(catalog->tracks.begin(), catalog->tracks.end(), [](const auto& entry) {
    return entry.second.energy_source == energy_store::SOURCE;
  });
  const auto tracks = store.find("tracks");
  return answer({{"source", energy_store::SOURCE},
                 {"stored", tracks != store.end() && tracks->is_object() ? tracks->size() : 0},
                 {"pending", std::move(pending)},
                 {"shown", shown},
                 {"model",
                  {{"kind", doc ? member(*doc, "kind") : ordered_json(nullptr)},
                   {"tracks", member(trained, "tracks")},
                   {"cv", member(trained, "cv")}}},
                 // Only the rewrites that propose would list: a Mixed In Key energy is never replaced.
                 {"to_write", energy_store::comment_changes(catalog->tracks, &store, &mik).size()}});
}

Response energy_mirabel_compute(Manager& m, Request& req) {
  const auto catalog = m.current_catalog();
  const auto body = req.json_object();
  const auto store = m.world().load_store();
  const auto mik = mik_energies(m);
  std::optional<std::vector<nlohmann::json>> given;
  // A missing "ids", or one that is not a list, passes a null pointer to to_compute. An empty list
  // is still passed as a list, so the two cases stay distinct. The entries are handed over as raw
  // JSON, without a type check here.
  if (const auto ids = body.find("ids"); ids != body.end() && ids->is_array()) given.emplace(ids->begin(), ids->end());
  auto kept = energy_store::to_compute(catalog->tracks, given ? &*given : nullptr, mik, store);
  if (kept.empty()) return Response::error(400, kNothingToCompute);
  // Copies the compute function instead of capturing the manager, since the job outlives this
  // request. Any of the three energies missing from the entry is reported as null.
  auto work = [compute = m.enrichment().world.compute_estimate](const CatalogTrack& track) {
    const auto entry = compute(track);
    return ordered_json{{"id", track.id},
                        {"found", true},
                        {"energy", entry.value("energy", ordered_json(nullptr))},
                        {"low", entry.value("low", ordered_json(nullptr))},
                        {"high", entry.value("high", ordered_json(nullptr))}};
  };
  // Built in its own statement because `kept` is moved in the next one; inside the same call, the
  // order of evaluation could let the size be read after the move.
  const auto label = "Énergie calcul Mira Bel · " + std::to_string(kept.size()) + " morceaux";
  return start(m, "energie", label, std::move(kept), work, ordered_json::object());
}

// Lists the changes without applying them here. It makes the same comment_changes call that
// energy_mirabel_state counts as "to_write", so both agree as long as the catalog, the store and
// the Mixed In Key songs have not changed.
Response energy_mirabel_propose(Manager& m, Request&) {
  const auto catalog = m.current_catalog();
  const auto store = m.world().load_store();
  const auto mik = mik_energies(m);
  ordered_json changes = ordered_json::array();
  for (auto& row : energy_store::comment_changes(catalog->tracks, &store, &mik)) changes.push_back(std::move(row));
  return answer({{"changes", std::move(changes)}});
}

Response energy_calibrate(Manager& m, Request&) {
  const auto& w = m.enrichment().world;
  if (!w.scan.estimates.ffmpeg()) return Response::error(503, kNoFfmpeg);
  const auto catalog = m.current_catalog();
  // Seeded afresh on each request, so two calibrations of the same catalog may draw different
  // tracks.
  std::mt19937_64 random{std::random_device{}()};
  auto ids = enrichment::calibration_ids(catalog->tracks, random);
  if (ids.size() < static_cast<std::size_t>(tessera::energy::MIN_CALIBRATION)) {
    return Response::error(409, "Il faut au moins " + std::to_string(tessera::energy::MIN_CALIBRATION) +
                                    " morceaux notés par Mixed In Key.");
  }
  // One Calibration is shared by the per-track step and the finishing step, so finish() works on
  // the same object the tracks went through. The two closures own it, and it goes away with them,
  // including when the start is refused with 429.
  auto calibration = std::make_shared<enrichment::Calibration>(w.model_file(), w.features);
  return start(
      m, "calibrate", "Calibrage de l'énergie", std::move(ids),
      [calibration](const CatalogTrack& track) { return calibration_step_form(calibration->work(track)); }, ordered_json::object(),
      [calibration] { calibration->finish(); });
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the manager lives at least as long as
// the registered routes. The <job_id> and <track_id> placeholders must match the names the
// handlers pass to view_arg.
void enrichment_routes(web::RouteGroup& group, const std::shared_ptr<Manager>& shared) {
  group.post("/enrich", "enrich_start", [m = shared](Request& req) { return enrich_start(*m, req); });
  group.post("/scan", "scan_start", [m = shared](Request& req) { return scan_start(*m, req); });
  group.get("/jobs", "jobs", [m = shared](Request& req) { return jobs(*m, req); });
  group.del("/jobs/<job_id>", "forget_job", [m = shared](Request& req) { return forget_job(*m, req); });
  group.get("/scan/<job_id>", "scan_state", [m = shared](Request& req) { return scan_state(*m, req); });
  group.post("/scan/<job_id>/cancel", "scan_cancel", [m = shared](Request& req) { return scan_cancel(*m, req); });
  group.get("/sound/<track_id>", "sound_of", [m = shared](Request& req) { return sound_of(*m, req); });
  group.get("/mik/<track_id>", "mik_for", [m = shared](Request& req) { return mik_for(*m, req); });
  group.get("/mashups/<track_id>", "mashups_for", [m = shared](Request& req) { return mashups_for(*m, req); });
  group.post("/order", "order_set", [m = shared](Request& req) { return order_set(*m, req); });
  group.get("/energy", "energy_state", [m = shared](Request& req) { return energy_state(*m, req); });
  group.get("/energy/mirabel", "energy_mirabel_state",
            [m = shared](Request& req) { return energy_mirabel_state(*m, req); });
  group.post("/energy/mirabel/compute", "energy_mirabel_compute",
             [m = shared](Request& req) { return energy_mirabel_compute(*m, req); });
  group.post("/energy/mirabel/propose", "energy_mirabel_propose",
             [m = shared](Request& req) { return energy_mirabel_propose(*m, req); });
  group.post("/energy/calibrate", "energy_calibrate", [m = shared](Request& req) { return energy_calibrate(*m, req); });
}

}  // namespace api::manage_api
