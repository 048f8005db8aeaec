// set_edits (catalogue set ordering, scoring, saving and replacement): four operations on
// a set of catalogue tracks the DJ already holds on the page. `ordonner` has the service
// reorder it along an energy shape, `score` has it rate a pairing, `enregistrer` saves
// the set as a playlist of the account, `remplacer` asks for a replacement of one track.
// Each checks the body, makes its calls and checks the answer before handing it back.
// Callers: the catalogue routes under /api/quillmarsh/catalogue.
// Thread-safety: no state; FORMES is read only. Any thread, several at once.
// Throws: ParametreInvalide for a bad member of the body; CompteErreur (and HorsLigne) for
// an answer that does not hold together and from the transport; an internal lookup error
// for a row without "id".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/constructeur_catalogue/generation.hpp"

namespace tessera::constructeur_catalogue {

// The energy shapes a set can be ordered along; the first is the default.
inline constexpr std::array<std::string_view, 4> FORMES = {"montee", "plateau", "vague", "pic"};

// Most ids (the set's and the candidates') one replacement request carries.
inline constexpr std::size_t kMaxReplacementIds = 340;
// Most slots the candidates of a replacement are asked for.
inline constexpr int kMaxReplacementSlots = 40;

// The service's answer to "ordonner" with the body's "ids" and "forme", whose "ordre" must
// hold exactly the set's ids.
json ordonner(compte::Compte& compte, const json& corps);
// The service's answer to "score" for the two different tracks "a" and "b", as received.
json score(compte::Compte& compte, const json& corps);
// pub_enregistrer_set with the trimmed "nom", the "ids" and the save identifier
// "operation" in canonical UUID form; the procedure's answer as received.
json enregistrer(compte::Compte& compte, const json& corps);
// The canonical form (8-4-4-4-12 lower-case hex) of a UUID text: an optional
// "urn:uuid:" prefix and braces at both ends are dropped, hyphens ignored, 32 hex digits
// must remain. None otherwise.
std::optional<std::string> canonical_uuid(std::string_view text);
// The proposed replacement of the track at "pos" as a catalogue track record, or none
// when the service proposes nothing or no candidate is available.
std::optional<ordered_json> remplacer(compte::Compte& compte, const json& corps, const World& world = {});

}  // namespace tessera::constructeur_catalogue
