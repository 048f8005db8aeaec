// The program's own energy estimates ("calcul Mira Bel"), made with the Mixed In Key-like
// model for tracks that carry no Mixed In Key energy, kept in "energie-mirabel.json" in the
// per-user data folder; their overlay on the catalogue and the comment mark "Energy N est."
// that never replaces a Mixed In Key energy; the list of tracks still waiting for an
// estimate and the store's command line ("calculer", "propositions").
// Called by the enrichment jobs (needs_estimate, compute, load, comment_changes,
// comment_value, pending), the intake (compute, range_of, move), the collection manager
// (overlay) and the command line `energie`.
// Thread-safety: compute and move serialise their read-modify-write of the store file with
// an in-process mutex and an flock on a sibling lock file, so neither another thread nor
// another process (the command line beside the application) loses an estimate; save
// replaces the file in one rename, so readers never see half a file. Everything else
// takes no lock and keeps no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/analysis/energy_mik.hpp"
#include "base/ordered_map.hpp"
#include "base/regex.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace tessera::energy_store {

using Json = nlohmann::ordered_json;
// One catalogue track.
using manage::CatalogTrack;
// The catalogue's tracks: track id to track, in the database's order.
using Tracks = base::OrderedMap<CatalogTrack>;
// Mixed In Key's energies: file path (as Mixed In Key gives it) to energy.
using MikEnergies = base::OrderedMap<double>;

// The store file: APP_SUPPORT_DIR / "energie-mirabel.json", computed at each call.
std::filesystem::path STORE_FILE();
// The label of the program's own estimates.
inline constexpr std::string_view SOURCE = energy_mik::SOURCE_LABEL;
// The word written behind an estimated energy in a comment.
inline constexpr std::string_view MARK = "est.";

// The comment patterns (case-insensitive, Unicode classes), compiled once.
// A Mixed In Key energy (group 1: its digits), never followed by "est.".
const base::Regex& MIK_RE();
// The program's own mark.
const base::Regex& EST_RE();
// Either mark; group 1 is the optional "est." part.
const base::Regex& ANY_RE();
// A comment holding nothing but a Camelot key (group 1).
const base::Regex& KEY_ONLY();

// The store key of a file path: trailing "/" removed, NFC, full case folding.
std::string key(std::string_view path);

// "<size>:<whole-second mtime>" of the file (links followed); "" when its status fails.
std::string signature(const std::filesystem::path& path);

// The store at `path` (empty: STORE_FILE()) when it is an object whose "tracks" is an
// object, else a new {"version": 1, "tracks": {}}. Never throws.
Json load(const std::filesystem::path& path = {});

// Writes `data` compactly (no blanks, UTF-8 as itself) over `path` (empty: STORE_FILE()),
// creating missing folders, by one rename of a complete temporary file. Throws on failure;
// the old file then stays as it was.
void save(const Json& data, const std::filesystem::path& path = {});

// True when `mik_energy` is given and non-zero, or MIK_RE finds a match in the comment.
bool has_mik_energy(std::optional<std::string_view> comment, std::optional<double> mik_energy = std::nullopt);

// False when the track's path is no text or empty; else !has_mik_energy(its comment when
// it is a text, mik_energy).
bool needs_estimate(const CatalogTrack& track, std::optional<double> mik_energy = std::nullopt);

// The stored entry of a track's file path when it exists, is not empty and has a non-zero
// "energy"; else nothing.
std::optional<Json> entry(std::string_view path, const Json& store);

// Estimates one file: (path, tempo, model) to the model's estimate. The default is
// energy_mik::estimate_file; tests replace it to avoid decoding audio.
using Estimator = std::function<energy_mik::Estimate(const std::filesystem::path&, double,
                                                     std::shared_ptr<const energy_mik::Model>)>;

// Estimates the track's file with the model (null or empty: the shipped one) and stores
// the entry {"energy", "value", "low", "high", "rb", "sig", "model", "at"} under the key of
// its path, replacing any earlier one; returns it. `track` is a map with "path" (a text),
// "bpm" and "id" (its text form in "rb"; "" when false), as the intake describes a file. A
// tempo that is missing, zero or not finite reaches the model as 0 (its "tempo inconnu").
// Throws energy_mik::AudioError "modèle d'énergie absent" (before any audio work or store
// access) when there is no model; std::invalid_argument for a path that is not a text;
// errors of the estimate and of the save pass unchanged and leave the store as it was.
Json compute(const Json& track, std::shared_ptr<const energy_mik::Model> model = nullptr,
             const std::filesystem::path& store_path = {}, const Estimator& estimator = {});
// The same for a catalogue track: its path (a text), its tempo and its id.
Json compute(const CatalogTrack& track, std::shared_ptr<const energy_mik::Model> model = nullptr,
             const std::filesystem::path& store_path = {}, const Estimator& estimator = {});

// Lets the entry of `old_path` follow its file to `new_path` ("sig" renewed, the rest
// kept). False, writing nothing, when a path is empty, both give one key, or nothing is
// stored under the old key.
bool move(std::string_view old_path, std::string_view new_path, const std::filesystem::path& store_path = {});

// The stored (low, high) of a file (0 for a missing one), or nothing without an entry.
std::optional<std::pair<int, int>> range_of(std::string_view path, const std::filesystem::path& store_path = {});

// "<kind>:<trained_on.tracks>" of a model document; "mik-like" and "?" stand for absences.
std::string model_tag(const nlohmann::json& model);

// True when the entry of a track's file path still matches the file's signature and, when a
// model is given, was made by a model with the same tag.
bool fresh(std::string_view path, const Json& store, const nlohmann::json* model);

// ---- Overlay and comment marks ---------------------------------------------------------

// "Energy <n> est." for the integer part of `energy`.
std::string mark(double energy);

// The comment with every energy mark replaced by one mark for `energy` (first, or behind
// a lone Camelot key). Throws std::invalid_argument "énergie Mixed In Key présente :
// jamais remplacée" when the comment holds a Mixed In Key energy.
std::string comment_value(std::optional<std::string_view> comment, double energy);

// The comment rewrites that would bring the stored estimates into the comments, one row
// {"track", "field", "expected", "value", "shown"} per track to change, in catalogue order.
// A null store means load(); a null mik means none.
std::vector<Json> comment_changes(const Tracks& tracks, const Json* store = nullptr,
                                  const MikEnergies* mik = nullptr);

// Sets the energy, its low and high bounds and its source on the tracks (Mixed In Key
// comment, then Mixed In Key's database, then the store, then an estimate mark); returns
// how many took their energy from the store.
int overlay(Tracks& tracks, const Json* store = nullptr, const MikEnergies* mik = nullptr);

// ---- Pending estimates and the command line ---------------------------------------------

// The tracks (the catalogue's own) that have an existing file, no Mixed In Key energy
// and no fresh estimate; a null store means load(), a null model means tags not compared.
std::vector<const CatalogTrack*> pending(const Tracks& tracks, const MikEnergies* mik = nullptr,
                                  const Json* store = nullptr, const nlohmann::json* model = nullptr);

// The ids the estimate job is to compute: the ids among `ids` (JSON values, in their order,
// repeats kept; every pending track's, with no model compared, when null) that are texts
// naming a track of `tracks` that needs an estimate, with Mixed In Key's level of its file
// taken from `mik` by the key of the paths.
std::vector<std::string> to_compute(const Tracks& tracks, const std::vector<nlohmann::json>* ids,
                                    const MikEnergies& mik, const Json& store);

// Mixed In Key's non-zero energies by path, read with mik::read_songs(db, workdir)
// (defaults: its database and cache folder); empty when anything fails.
MikEnergies mik_energies();
MikEnergies mik_energies(const std::filesystem::path& db, const std::optional<std::filesystem::path>& workdir);

// The world the command line reaches, replaceable by tests.
struct World {
  // Reads the settings (the database key among them) once the arguments are known, so
  // that --help and bad arguments read nothing (default base::env::load_settings).
  std::function<void()> load_settings;
  // The rekordbox database to read (default rekordbox::REKORDBOX_DB()).
  std::function<std::filesystem::path()> database;
  // The catalogue's tracks of a database, read through a copy in `workdir` (default: the
  // tracks of manage::read_catalog). Throws rekordbox::RekordboxUnavailable.
  std::function<Tracks(const std::filesystem::path& db, const std::filesystem::path& workdir)> read_catalog;
  // Mixed In Key's energies (default mik_energies()).
  std::function<MikEnergies()> mik;
  // The shipped model (default energy_mik::load_model()); null when there is none.
  std::function<std::shared_ptr<const energy_mik::Model>()> load_model;
  // One estimate into the store (default compute with the default store file).
  std::function<Json(const CatalogTrack&, std::shared_ptr<const energy_mik::Model>)> compute;
  // Lowers the process's priority by this much (default nice()).
  std::function<void(int)> lower_priority;
  // Wall-clock seconds (default the steady clock).
  std::function<double()> now;
};

// The store's command line, program name "energie" (the tool tools/energie): `args` without the
// program name, "calculer" or "propositions" and "--limite N". Writes its lines to `out`
// (flushed one by one), usage and errors to `err`. Returns 0, or 2 for bad arguments.
// Errors other than the model's AudioError end it by propagating.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const World& world = {});

}  // namespace tessera::energy_store
