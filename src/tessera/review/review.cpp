// The playlist review: the request built from the card and the model's answer read.
#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/subprocess.hpp"
#include "tessera/review/review.hpp"

namespace tessera::review {

namespace {

using nlohmann::ordered_json;

// Nothing: absent (null), false, zero, or an empty text, list or object.
bool empty_value(const ordered_json& value) {
  // The kinds are told apart first because json's own empty() is true just for null and for empty
  // lists and objects; it gives false for "" and for 0.
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

// The text form of a member of the model's answer: a text as it is, "" for nothing, any
// other value as Python writes it (True, 7, 7.5) or, for lists and objects, as JSON.
std::string value_text(const ordered_json& value) {
  // Empty values leave here, so a 0 or false from the model reads as "" rather than "0" or
  // "False".
  if (empty_value(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  // false has already left as empty, so a boolean here is true.
  if (value.is_boolean()) return "True";
  if (value.is_number_float()) return base::jsontext::float_repr(value.get<double>());
  if (value.is_number()) return value.dump();
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

// Returns a reference into `object`, which must outlive its use, or to a shared null when the name
// is absent. find() on a value that is not an object also reports the end, so callers need no test
// of their own.
const ordered_json& member(const ordered_json& object, const char* name) {
  static const ordered_json none;
  const auto it = object.find(name);
  return it == object.end() ? none : *it;
}

// The text of the answer's first message, or nothing when its path is not there.
std::optional<std::string> content_of(const nlohmann::json& answer) {
  // Checks the kind at each step before going deeper, since the answer comes from outside and may
  // have another shape.
  if (!answer.is_object()) return std::nullopt;
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  // A content that is present but null becomes "" and still goes to the parser; a missing content
  // gives nothing.
  return value_text(ordered_json(*content));
}

ordered_json rejected(const std::string& why) { return {{"rejected", why}}; }

}  // namespace

// The member names asked for here (bilan, conseils, titre, pourquoi, action, note) are the ones
// review reads back, and the limits of 6 tips and 1 to 10 match its checks. A change on one side
// needs the same change on the other.
const std::string SYSTEM_PROMPT =
    "Tu conseilles un DJ (clubs, mariages, soir\u00e9es d'entreprise) sur UNE de ses playlists Rekordbox.\n"
    "Tu ne connais de cette playlist QUE la fiche fournie : effectif, tempos, \u00e9nergies (\u00e9chelle Mixed In "
    "Key 1-10), tonalit\u00e9s, styles,\n"
    "ann\u00e9es, lectures, morceaux loin du c\u0153ur. N'utilise aucune autre connaissance : ne cite aucun "
    "artiste, titre, DJ, lieu, chiffre\n"
    "ou style qui n'est pas dans la fiche. Pense comme un DJ qui pr\u00e9pare un set : coh\u00e9rence de tempo, "
    "progression d'\u00e9nergie,\n"
    "compatibilit\u00e9 de tonalit\u00e9s, m\u00e9lange de styles, fra\u00eecheur (lectures, ann\u00e9es), taille "
    "utile d'une playlist.\n"
    "R\u00e9ponds par un seul objet JSON, sans texte autour :\n"
    "{\"bilan\": \"deux ou trois phrases en fran\u00e7ais sur l'\u00e9tat de la playlist, factuelles\",\n"
    " \"conseils\": [{\"titre\": \"cinq mots maximum\", \"pourquoi\": \"une phrase qui cite un fait de la fiche\", "
    "\"action\": \"le geste concret dans Rekordbox\"}],\n"
    " \"note\": entier de 1 \u00e0 10, coh\u00e9rence et utilit\u00e9 de la playlist pour un set}\n"
    "Au plus 6 conseils, les plus utiles d'abord. Si la playlist est saine, dis-le et donne peu de conseils.";

ordered_json build_request(const ordered_json& card) {
  const std::string user = base::jsontext::dump(ordered_json{{"fiche_de_la_playlist", card}}, base::jsontext::stored_utf8());
  // The braces decide the JSON kind: a list made of pairs that start with a text becomes an
  // object. Hence the double braces of "usage": with single ones it would be the array ["include",
  // true].
  return {{"model", judge::MODEL},
          {"temperature", 0},
          {"max_tokens", MAX_ANSWER_TOKENS},
          {"usage", {{"include", true}}},
          {"messages", {{{"role", "system"}, {"content", SYSTEM_PROMPT}}, {{"role", "user"}, {"content", user}}}}};
}

// Builds the request, calls the model, unwraps the message text, parses it, then copies the known
// members one by one. Other members the model adds are dropped, and failures of the call or the
// parsing come back as a "rejected" object.
ordered_json review(const ordered_json& card, const std::string& key, const judge::Transport& transport) {
  const ordered_json payload = build_request(card);
  nlohmann::json answer;
  try {
    answer = transport ? transport(payload, key) : judge::via_claude_code(payload, key);
  } catch (const judge::TransportFailure& e) {
    // The two failures that carry a kind come before the general handler, which can only report a
    // fixed word.
    return rejected("appel \u00e9chou\u00e9 : " + e.kind());
  } catch (const base::subprocess::Failure& e) {
    return rejected("appel \u00e9chou\u00e9 : " + e.kind());
  } catch (const std::exception&) {
    return rejected("appel \u00e9chou\u00e9 : Exception");
  }

  ordered_json parsed;
  try {
    // Both steps sit in the try, so an exception from the parsing counts as an unreadable answer.
    const auto content = content_of(answer);
    if (!content) return rejected("r\u00e9ponse illisible");
    parsed = judge::parse_answer(*content);
  } catch (const std::exception&) {
    return rejected("r\u00e9ponse illisible");
  }

  ordered_json conseils = ordered_json::array();
  // Points into `parsed`, which must stay unchanged while the tips are read. A "conseils" that is
  // missing or no list leaves the tips empty without rejecting the review.
  const ordered_json& given = member(parsed, "conseils");
  if (given.is_array()) {
    // The cut comes before the sorting out: a list that opens with non-objects gives fewer.
    for (std::size_t i = 0; i < given.size() && i < MAX_CONSEILS; ++i) {
      const ordered_json& item = given[i];
      if (!item.is_object()) continue;
      // A tip that lacks a member is kept, with "" in its place.
      conseils.push_back({{"titre", value_text(member(item, "titre"))},
                          {"pourquoi", value_text(member(item, "pourquoi"))},
                          {"action", value_text(member(item, "action"))}});
    }
  }

  const ordered_json& mark = member(parsed, "note");
  ordered_json note = nullptr;
  // json counts an unsigned number as an integer too, so the unsigned test comes first and reads
  // the value in its own type. A mark of 7 is kept; 0, 11, 7.5 and the text "7" leave the note
  // null.
  if (mark.is_number_unsigned()) {
    if (const auto n = mark.get<std::uint64_t>(); n >= 1 && n <= 10) note = n;
  } else if (mark.is_number_integer()) {
    if (const auto n = mark.get<std::int64_t>(); n >= 1 && n <= 10) note = n;
  }

  return {{"bilan", value_text(member(parsed, "bilan"))}, {"conseils", std::move(conseils)}, {"note", std::move(note)}};
}

}  // namespace tessera::review
