// corrections (reading the phone's playlist corrections): compares the reference copy of
// what was shared (or a rekordbox XML file the DJ picked), the phone's rows of
// playlists_rekordbox and the current collection, and turns what the phone changed into
// proposals the DJ confirms before anything is written: order plans, tag corrections, and
// French lines for what is left aside. Changes nothing in rekordbox or on the service.
// Callers: the desktop bridge's review of a shared playlist, the review of the phone's
// changes of the whole collection.
// Thread-safety: runs on the caller's thread, no lock of its own; each cloud call takes
// the account's lock inside `appeler`.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/platform_words.hpp"
#include "tessera/playlist_mobile/application.hpp"
#include "tessera/playlist_mobile/world.hpp"

namespace tessera::rekordbox {
struct Library;
}

namespace tessera::playlist_mobile {

// The rows of one source are read this many at a time.
inline constexpr std::size_t kRowsPage = 50;

// Lines left aside, or the parts they are made of.
inline constexpr std::string_view kNodeMissing = "Playlist absente de cet instantané.";
inline constexpr std::string_view kNameAmbiguous = " — nom absent ou ambigu.";
inline constexpr std::string_view kChangedOnMac = " — playlist modifiée sur " TESSERA_THE_COMPUTER ".";

// One playlist whose order the phone changed: its path in the reference copy, the
// rekordbox playlist, the base order (which the playlist holds now), the operations, the
// version identity under which the applied order is remembered, and the phone's order.
struct Plan {
  std::string chemin;
  std::string pid;
  std::vector<std::string> avant;
  std::vector<OrderOp> ops;
  std::string identite;
  std::vector<std::string> apres;
  bool operator==(const Plan&) const = default;
};

// (track id, field) -> the values proposed for it.
using Propositions = std::map<std::pair<std::string, std::string>, std::set<std::string>>;
// Track id -> {"titre", "artiste", "genre"} -> the value last shared with the phone.
using TagsCollection = std::map<std::string, std::map<std::string, std::string>>;
// Playlist id -> its track ids in order.
using OrdresActuels = std::map<std::string, std::vector<std::string>>;

// The named-only parameters; each left null is none.
struct CorrectionsOptions {
  const nlohmann::json* lignes_distantes = nullptr;  // the rows to use instead of reading the service
  const OrdresActuels* ordres_actuels = nullptr;     // instead of reading the live library
  Origines* origines_tags = nullptr;                 // output: the origins of each proposed value
  Propositions* propositions = nullptr;              // output: the proposed values per track and field
  const TagsCollection* tags_collection = nullptr;   // base values of tracks the copy does not list
};

struct CorrectionsRead {
  std::vector<Plan> plans;
  std::vector<std::string> ignores;
};

// Reads the corrections of the reference copy `xml`. `compte` is called ("GET", the rows of
// the source whose revision is above 1, kRowsPage at a time) only without lignes_distantes.
// `tags` null: tag corrections are not read at all; else they are appended to it.
// `source_native` none or empty: `xml` is a picked file, matched by folder path and name,
// and its source is the SHA-256 of its decoded text. Without ordres_actuels, the current
// orders come from one snapshot of the live library (world.target.db) for the whole call.
// The XML is parsed without a DTD and without expanding any entity but XML's own.
// Throws std::invalid_argument for a copy that cannot be decoded or parsed and for a row
// without noeud, proprietaire or morceaux or an entry without cle; the account's errors,
// the library's and the memory's pass unchanged. Additions made to the outputs stay.
CorrectionsRead lire_corrections(const CloudCall& compte, const std::filesystem::path& xml, const rekordbox::Library& library,
                         std::vector<TagCorrection>* tags = nullptr,
                         const std::optional<std::string>& source_native = std::nullopt,
                         const CorrectionsOptions& options = {}, const World& world = {});

}  // namespace tessera::playlist_mobile
