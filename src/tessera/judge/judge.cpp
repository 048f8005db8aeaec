/*
 * Builds a filing request, sends it through the caller's transport and turns the answer into a
 * Verdict that is either accepted or carries a refusal text. judge() drives the path:
 * build_request wraps the output of user_message, the transport answers, answer_text and
 * parse_answer extract the model's JSON object, and its ids, level and reason are then checked in
 * that order. The same user message serves as the prompt and as the evidence invented() searches,
 * so the facts the model may cite have to be in it.
 */
#include "tessera/judge/judge.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/regex.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"

namespace tessera::judge {

using nlohmann::ordered_json;

// judge() reads the four keys named here, and the three levels must match LEVELS byte for byte, so
// a change to either has to be made in both places.
const std::string SYSTEM_PROMPT =
    "Tu aides un DJ (clubs, mariages, soir\u00e9es d'entreprise) \u00e0 ranger un morceau dans l'une de ses "
    "playlists Rekordbox.\n"
    "Tu ne connais du morceau QUE la fiche de faits fournie. N'utilise aucune autre connaissance : ne cite "
    "aucun DJ, lieu, label, ann\u00e9e ou chiffre qui n'est pas dans la fiche.\n"
    "Les candidates viennent d'un calcul de ressemblance (style, tempo, \u00e9nergie, ann\u00e9e, artiste) : "
    "c'est un indice, pas une v\u00e9rit\u00e9.\n"
    "Si la fiche dit qu'une information vient du morceau d'origine d'un edit, elle ne d\u00e9crit pas le "
    "style de l'edit.\n"
    "R\u00e9ponds par un seul objet JSON, sans texte autour :\n"
    "{\"choix\": [jusqu'\u00e0 3 identifiants de playlists, la meilleure d'abord],\n"
    " \"niveau\": \"S\u00fbr\" | \"Probable\" | \"\u00c0 vous de choisir\",\n"
    " \"raison\": \"une ou deux phrases en fran\u00e7ais, qui ne citent que des faits de la fiche et des noms "
    "de playlists fournis\",\n"
    " \"manque\": \"ce qui manque pour trancher, ou cha\u00eene vide\"}";

TransportFailure::TransportFailure(std::string kind, const std::string& detail, std::optional<int> status)
    : std::runtime_error(detail), kind_(std::move(kind)), status_(status) {}

namespace {

const base::Regex& wedding_re() {
  static const base::Regex re("mariage|wedding", base::Regex::kIgnoreCase);
  return re;
}
// A separator counts only when digits follow: "12,5" is one match, while "2024." gives "2024"
// without the full stop.
const base::Regex& number_re() {
  static const base::Regex re(R"(\d+(?:[.,]\d+)?)");
  return re;
}
// Runs of three or more word characters, digits and underscores excluded, so a short name such as
// "DJ" is not tested by invented().
const base::Regex& word_re() {
  static const base::Regex re(R"([^\W\d_]{3,})");
  return re;
}
// Group 1 is the word without the punctuation and spaces before it, so its offset can be compared
// with that of a word_re() match.
const base::Regex& sentence_start_re() {
  static const base::Regex re(R"((?:^|[.!?:;«"]\s*)([^\W\d_]{3,}))");
  return re;
}

// The text form of a member of the model's answer; "nothing" values give "".
std::string as_text(const ordered_json& value) {
  // Follows Python's notion of falsy values: null, false, 0, 0.0, [] and {} all give an empty
  // text, and true gives "True".
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "";
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (value == 0) return "";
    return value.dump();
  }
  if (value.is_number_float()) {
    double x = value.get<double>();
    return x == 0.0 ? "" : base::jsontext::float_repr(x);
  }
  if (value.empty()) return "";
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

// An id as given to or by the model: texts as they are, integers as their digits.
std::string id_text(const ordered_json& value) {
  // Applied to offered and proposed ids alike, so the number 12 and the text "12" match. Unlike in
  // as_text, 0 stays "0" and remains a usable id.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return base::jsontext::float_repr(value.get<double>());
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

double read_cost(const ordered_json& answer) {
  if (!answer.is_object()) return 0.0;
  auto usage = answer.find("usage");
  if (usage == answer.end() || !usage->is_object()) return 0.0;
  auto cost = usage->find("cost");
  if (cost == usage->end()) return 0.0;
  if (cost->is_number() && !cost->is_boolean()) return cost->get<double>();
  if (cost->is_string()) {
    std::string text = base::text::strip(cost->get<std::string>());
    if (text.empty()) return 0.0;
    char* end = nullptr;
    double x = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "0.002" is read, "0.002 USD" falls through to 0.0.
    if (end == text.c_str() + text.size()) return x;
  }
  return 0.0;
}

// The content text of the first choice; nothing when the answer has no such member.
std::optional<std::string> answer_text(const ordered_json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const ordered_json& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  if (content->is_null()) return std::string();
  if (!content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `context` holds `number` with no digit, point or comma before it and no digit after.
bool holds_number(std::string_view context, std::string_view number) {
  // Moving on by one character tries later occurrences too: for "128" in "1128, 128" the first hit
  // follows a digit and is skipped, the second follows a space and is accepted.
  for (std::size_t at = context.find(number); at != std::string_view::npos; at = context.find(number, at + 1)) {
    if (at > 0) {
      char before = context[at - 1];
      if (is_ascii_digit(before) || before == '.' || before == ',') continue;
    }
    std::size_t after = at + number.size();
    // A comma or point after the number is allowed, because in JSON text a value is often followed
    // by a comma.
    if (after < context.size() && is_ascii_digit(context[after])) continue;
    return true;
  }
  return false;
}

std::string member_text(const ordered_json& answer, const char* name) {
  auto it = answer.find(name);
  return it == answer.end() ? std::string() : as_text(*it);
}

std::string failure_text(const std::string& kind, std::optional<int> status) {
  std::string text = kind;
  if (status) text += " " + std::to_string(*status);
  return "appel \u00e9chou\u00e9 : " + base::text::strip(text);
}

}  // namespace

// With ids a, a, b, x and the names a = "Mariage juin", b = "Club", the result is evenements 3 and
// dont_mariages 2: a counts twice and x is skipped.
ordered_json event_summary(const std::vector<std::string>& event_playlist_ids,
                           const std::map<std::string, std::string>& names) {
  ordered_json out = ordered_json::object();
  long count = 0;
  long weddings = 0;
  for (const std::string& id : event_playlist_ids) {
    auto it = names.find(id);
    if (it == names.end()) continue;
    ++count;
    if (wedding_re().contains(it->second)) ++weddings;
  }
  if (count == 0) return out;
  out["evenements"] = count;
  out["dont_mariages"] = weddings;
  return out;
}

std::string user_message(const ordered_json& card, const ordered_json& playlists, const ordered_json& candidates) {
  ordered_json message = ordered_json::object();
  message["playlists_de_rangement"] = playlists;
  message["fiche_du_morceau"] = card;
  message["candidates_du_calcul"] = candidates;
  return base::jsontext::dump(message, base::jsontext::stored_utf8());
}

ordered_json build_request(const ordered_json& card, const ordered_json& playlists, const ordered_json& candidates) {
  ordered_json request = ordered_json::object();
  request["model"] = std::string(MODEL);
  request["temperature"] = 0;
  request["max_tokens"] = MAX_ANSWER_TOKENS;
  request["usage"] = ordered_json{{"include", true}};
  // The order matters: judge() takes the user text from index 1, and via_claude_code reads the
  // system text at 0 and the user text at 1.
  request["messages"] = ordered_json::array({
      ordered_json{{"role", "system"}, {"content", SYSTEM_PROMPT}},
      ordered_json{{"role", "user"}, {"content", user_message(card, playlists, candidates)}},
  });
  return request;
}

ordered_json parse_answer(std::string_view text) {
  // Taking the outermost braces drops prose or a code fence around the object. Two objects in a
  // row yield one span covering both, which fails to parse.
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    throw std::invalid_argument("aucun objet JSON dans la r\u00e9ponse");
  ordered_json value;
  try {
    value = base::jsontext::parse<ordered_json>(text.substr(open, close - open + 1));
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  if (!value.is_object()) throw std::invalid_argument("objet attendu");
  return value;
}

std::string invented(std::string_view reason, std::string_view context) {
  for (const base::Regex::Match& m : number_re().find_all(reason)) {
    std::string written = m.str();
    std::string pointed = written;
    // A French decimal comma also matches the point used in JSON: "12,5" is looked up as written,
    // then as "12.5".
    for (char& c : pointed)
      if (c == ',') c = '.';
    if (!holds_number(context, written) && !holds_number(context, pointed)) return written;
  }
  std::vector<std::size_t> starts;
  for (const base::Regex::Match& m : sentence_start_re().find_all(reason)) starts.push_back(m[1].begin);
  std::string lowered_context = base::text::lower(context);
  for (const base::Regex::Match& m : word_re().find_all(reason)) {
    std::string word = m.str();
    std::u32string points = base::text::to_u32(word);
    if (points.empty() || base::text::category(points[0]) != "Lu") continue;
    // A word opening a sentence is capitalised by grammar, so it proves nothing and is skipped.
    if (std::find(starts.begin(), starts.end(), m.begin()) != starts.end()) continue;
    if (lowered_context.find(base::text::lower(word)) == std::string::npos) return word;
  }
  return "";
}

Verdict judge(const ordered_json& card, const ordered_json& playlists, const ordered_json& candidates,
              const std::string& key, const Transport& transport) {
  Verdict verdict;
  // No call is made without a key, which is why a transport that ignores it still needs a
  // non-empty one, such as SUBSCRIPTION.
  if (key.empty()) {
    verdict.rejected = "cl\u00e9 absente";
    return verdict;
  }
  ordered_json request = build_request(card, playlists, candidates);
  ordered_json answer;
  try {
    // The handler for std::exception must stay last: placed first, it would catch TransportFailure
    // and lose its kind and status.
    answer = transport(request, key);
  } catch (const TransportFailure& e) {
    verdict.rejected = failure_text(e.kind(), e.status());
    return verdict;
  } catch (const base::subprocess::Failure& e) {
    verdict.rejected = failure_text(e.kind(), std::nullopt);
    return verdict;
  } catch (const std::exception&) {
    verdict.rejected = failure_text("Exception", std::nullopt);
    return verdict;
  }
  // Read before the answer is checked, so that a refused answer still reports what it cost.
  verdict.cost = read_cost(answer);

  ordered_json parsed;
  try {
    std::optional<std::string> content = answer_text(answer);
    if (!content) throw std::invalid_argument("r\u00e9ponse sans contenu");
    parsed = parse_answer(*content);
  } catch (const std::exception&) {
    verdict.rejected = "r\u00e9ponse illisible";
    return verdict;
  }

  std::vector<std::string> known;
  for (const ordered_json& playlist : playlists) known.push_back(id_text(playlist.at("id")));

  std::vector<std::string> proposed;
  auto choices = parsed.find("choix");
  if (choices != parsed.end() && choices->is_array())
    for (const ordered_json& id : *choices) proposed.push_back(id_text(id));

  std::vector<std::string> accepted;
  // Unknown ids are dropped and the model's order is kept: 7, 99, 3 with 3 and 7 offered gives 7,
  // 3.
  for (const std::string& id : proposed)
    if (std::find(known.begin(), known.end(), id) != known.end()) accepted.push_back(id);

  std::string reason = member_text(parsed, "raison");
  std::string level = member_text(parsed, "niveau");
  // A reference into request, which must stay alive and unchanged until invented() returns. The
  // system prompt is not part of it, so a name found only there counts as absent.
  const std::string& context = request["messages"][1]["content"].get_ref<const std::string&>();

  // Set before the checks below, so that their refusals keep the model's explanation.
  verdict.reason = reason;
  // An empty proposal passes: the model may name no playlist and still give a level and what is
  // missing.
  if (!proposed.empty() && accepted.empty()) {
    verdict.rejected = "playlist inconnue";
    return verdict;
  }
  if (std::find(std::begin(LEVELS), std::end(LEVELS), level) == std::end(LEVELS)) {
    verdict.rejected = "niveau inconnu : " + level;
    return verdict;
  }
  if (std::string absent = invented(reason, context); !absent.empty()) {
    verdict.rejected = "cite \u00ab " + absent + " \u00bb, absent de la fiche";
    return verdict;
  }
  // Cut after filtering, so unknown ids take no place among the three.
  if (accepted.size() > MAX_CHOICES) accepted.resize(MAX_CHOICES);
  verdict.choices = std::move(accepted);
  verdict.level = level;
  verdict.missing = member_text(parsed, "manque");
  return verdict;
}

}  // namespace tessera::judge
