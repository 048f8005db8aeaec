/*
 * Matches the local rekordbox tracks with the ids of a remote catalogue, and keeps the result in
 * one JSON file on which the other calls depend. synchroniser does the matching, replaces the
 * account's remote collection and writes that file; etat gives back its summary. possedes, apres
 * and enchainements read its correspondence to link remote answers to local tracks. Without a
 * usable file the readers see an empty correspondence and report nothing as recognised. Remote
 * answers on follow-up tracks and on purchases pass through memo, under keys built from the track
 * or the account.
 */
#include "tessera/quillmarsh/collection.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/jsontext.hpp"
#include "base/ordered_map.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"

namespace tessera::quillmarsh {

namespace fs = std::filesystem;
using constructeur_catalogue::truthy;

namespace {

fs::path file_or_default(const std::optional<fs::path>& fichier) { return fichier ? *fichier : FICHIER(); }

// A file that is absent, unreadable, not UTF-8 or nested too deeply gives none, so the parsers
// only meet text that passed these checks. Callers cannot tell these cases apart.
std::optional<std::string> read_text_file(const fs::path& fichier) {
  try {
    auto bytes = base::fsutil::read_optional(fichier);
    if (!bytes || !base::text::is_valid_utf8(*bytes) || !base::jsontext::nesting_within(*bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A positive integer that fits an id; none for anything else (reals, booleans included).
std::optional<std::int64_t> positive_id(const json& v) {
  // Tested first because the library also counts unsigned numbers as integers: a value above the
  // signed maximum would turn negative in the conversion below. Zero is refused in both branches.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  return std::nullopt;
}

// Reads the members of the top-level "correspondance" object in file order; the decoded
// tree would keep them sorted, and an ordered tree of a large collection costs a linear
// search per member.
class CorrespondenceSax : public nlohmann::json_sax<json> {
 public:
  std::vector<std::pair<std::string, std::int64_t>> pairs;

  // The scalar callbacks all end in valeur, which keeps positive integers and ignores the rest.
  // Returning true lets the parse go on past an unwanted value.
  bool null() override { return valeur(json()); }
  bool boolean(bool v) override { return valeur(json(v)); }
  bool number_integer(number_integer_t v) override { return valeur(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return valeur(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return valeur(json(v)); }
  bool string(string_t& v) override { return valeur(json(v)); }
  bool binary(binary_t&) override { return valeur(json()); }
  bool start_object(std::size_t) override {
    ouvrir(true);
    return true;
  }
  bool end_object() override {
    close();
    return true;
  }
  bool start_array(std::size_t) override {
    ouvrir(false);
    return true;
  }
  bool end_array() override {
    close();
    return true;
  }
  bool key(string_t& k) override {
    // The depth of the stack tells whose key this is: 1 for a member of the root, 2 for a member
    // of a container directly under it. Deeper keys are ignored.
    if (stack_.size() == 1) top_key_ = k;
    if (stack_.size() == 2) cle_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // A file damaged halfway yields no pairs at all, not the part read before the error.
    pairs.clear();
    return false;
  }

 private:
  // For {"correspondance": {"12": 345}} the stack is [true, true] and inside_ is set when 345
  // arrives, which adds the pair ("12", 345). A value nested one level deeper finds three entries
  // on the stack and is skipped.
  bool in_correspondence() const { return stack_.size() == 2 && stack_[0] && stack_[1] && inside_; }
  bool valeur(const json& v) {
    if (in_correspondence())
      if (auto id = positive_id(v)) pairs.emplace_back(cle_, *id);
    return true;
  }
  void ouvrir(bool value) {
    stack_.push_back(value);
    // Decided once, when a second-level container opens, from the root key just read.
    if (stack_.size() == 2) inside_ = top_key_ == "correspondance";
  }
  void close() {
    // Must precede the pop: a depth of 2 here means that the container being closed is the
    // second-level one.
    if (stack_.size() == 2) inside_ = false;
    stack_.pop_back();
  }
  // One entry per open container, outermost first: true for an object, false for an array.
  std::vector<bool> stack_;
  std::string top_key_;
  std::string cle_;
  bool inside_ = false;
};

// `i` is the track's position in the whole list sent and not in its batch. The answer repeats it,
// and synchroniser uses it to find the local track again.
ordered_json line(std::size_t i, const playlists::Track& track) {
  auto [titre, remix] = separer_titre(track.title);
  ordered_json l = ordered_json::object();
  l["i"] = i;
  l["artiste"] = base::text::first_code_points(track.artist, kMaxTextLength);
  l["titre"] = base::text::first_code_points(titre, kMaxTextLength);
  l["remix"] = base::text::first_code_points(remix, kMaxTextLength);
  return l;
}

// The file's text: the summary, "compte", then the correspondence, written member by member
// so that a collection of tens of thousands of tracks stays linear.
std::string file_text(const ordered_json& resume, const std::string& compte, const base::OrderedMap<std::int64_t>& corr) {
  ordered_json head = resume;
  head["compte"] = compte;
  std::string out = base::jsontext::dump(head, base::jsontext::stored_ascii());
  // The head has at least the member "compte", so the comma added next always follows a member.
  out.pop_back();  // the closing brace
  out += ", \"correspondance\": {";
  bool first = true;
  for (const auto& [content_id, tid] : corr) {
    if (!first) out += ", ";
    first = false;
    // Dumped as a JSON string so that quotes and other special characters in an id are escaped.
    out += base::jsontext::dump(ordered_json(content_id), base::jsontext::stored_ascii());
    out += ": ";
    out += std::to_string(tid);
  }
  out += "}}";
  return out;
}

// Recognises the case by words in the message, with exact letter case. Rewording those messages
// changes which errors a_acheter_raw retries.
bool about_sign_in(const compte::CompteErreur& e) {
  const std::string_view m = e.what();
  return m.find("Session") != std::string_view::npos || m.find("Connecte") != std::string_view::npos;
}

// Gives a shared null for an absent member or a value that is not an object, so lookups can be
// chained without checks. Otherwise the result points into `value` and must not outlive it.
const json& member(const json& value, const char* nom) {
  static const json null_json;
  if (!value.is_object()) return null_json;
  auto it = value.find(nom);
  return it == value.end() ? null_json : *it;
}

}  // namespace

// Text that cannot be read or parsed gives an empty object, but valid JSON of another kind, such
// as an array, is returned as it is. Callers therefore check the type or go through member.
json lire(const std::optional<fs::path>& fichier) {
  auto texte = read_text_file(file_or_default(fichier));
  if (!texte) return json::object();
  json v = base::jsontext::parse<json>(*texte, false);
  if (v.is_discarded()) return json::object();
  return v;
}

// Pairs come in file order, and a key that appears twice is given twice. Any failure gives an
// empty list.
std::vector<std::pair<std::string, std::int64_t>> correspondence(const fs::path& fichier) {
  auto texte = read_text_file(fichier);
  if (!texte) return {};
  CorrespondenceSax sax;
  try {
    if (!json::sax_parse(*texte, &sax)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return std::move(sax.pairs);
}

// The local file is written last: a refusal or network error in the earlier steps throws and
// leaves the previous file untouched. If the write itself fails, the remote collection has already
// been replaced.
ordered_json synchroniser(compte::Compte& compte, const rekordbox::Library& library,
                          const std::optional<fs::path>& fichier, const World& world) {
  const fs::path f = file_or_default(fichier);
  const std::string identite = account_identity(&compte);

  // The two lists run in parallel: position i in both is the same track. The pointers refer to
  // `library`, which must stay unchanged during the call.
  std::vector<const playlists::Track*> sent;
  std::vector<std::string> content_ids;
  for (const auto& [content_id, track] : library.tracks) {
    // A track with a blank title is not sent and does not count in "total".
    if (base::text::strip(track.title).empty()) continue;
    sent.push_back(&track);
    content_ids.push_back(content_id);
  }

  base::OrderedMap<std::int64_t> corr;
  for (std::size_t debut = 0; debut < sent.size(); debut += LOT) {
    // The last batch may be short: 5 tracks in batches of 2 would go as 0-1, 2-3 and 4.
    const std::size_t batch_end = std::min(sent.size(), debut + static_cast<std::size_t>(LOT));
    ordered_json lignes = ordered_json::array();
    for (std::size_t i = debut; i < batch_end; ++i) lignes.push_back(line(i, *sent[i]));
    ordered_json corps = ordered_json::object();
    corps["action"] = "preparer";
    corps["operation"] = "apparier";
    corps["donnees"] = ordered_json{{"lignes", std::move(lignes)}};
    const json reponse = compte.appeler("POST", "/functions/v1/calculs", corps);
    // One refused batch stops the whole synchronisation, with the server's own message if it gave
    // one.
    if (!reponse.is_object() || !truthy(member(reponse, "ok"))) {
      const json& erreur = member(reponse, "erreur");
      throw compte::CompteErreur(erreur.is_string() && !erreur.get<std::string>().empty()
                                     ? erreur.get<std::string>()
                                     : std::string(kCollectionUnreadableMessage));
    }
    const json& resultat = member(reponse, "resultat");
    // An answer without a list adds no matches, and the next batch is still sent.
    if (!resultat.is_array()) continue;
    for (const auto& row : resultat) {
      const json& i = member(row, "i");
      const auto tid = positive_id(member(row, "track_id"));
      if (!tid || !i.is_number_integer()) continue;
      // The position comes from the server, so it is checked before it indexes content_ids. The
      // signed case is tested for negatives first, as -1 converted to unsigned would be a huge
      // number.
      if (i.is_number_unsigned()
              ? i.get<std::uint64_t>() >= sent.size()
              : (i.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(i.get<std::int64_t>()) >= sent.size()))
        continue;
      corr.insert_or_assign(content_ids[i.get<std::size_t>()], *tid);
    }
  }

  ordered_json ids = ordered_json::array();
  std::set<std::int64_t> seen;
  // Several local tracks can match one remote id, which is sent once. With A and B on 7 and C on
  // 9, the ids are [7, 9] while "reconnus" is 3.
  for (const auto& [content_id, tid] : corr)
    if (seen.insert(tid).second) ids.push_back(tid);
  // Stops before the remote call, so a run without matches never replaces the account's collection
  // with an empty one.
  if (ids.empty()) throw compte::CompteErreur(std::string(kNoneRecognisedMessage));

  ordered_json corps = ordered_json::object();
  corps["p_ids"] = ids;
  corps["p_source"] = "import";
  json reponse = compte.appeler("POST", "/rest/v1/rpc/pub_caisse_remplacer", corps);
  // With an answer of another kind the summary falls back: "envoyes" is the number of ids,
  // "tronque" false and "limite" null.
  if (!reponse.is_object()) reponse = json::object();

  ordered_json resume = ordered_json::object();
  resume["quand"] = static_cast<std::int64_t>(std::floor(maintenant(world)));
  resume["total"] = sent.size();
  resume["reconnus"] = corr.size();
  resume["envoyes"] = reponse.contains("n") ? ordered_json(reponse["n"]) : ordered_json(ids.size());
  resume["tronque"] = truthy(member(reponse, "tronque"));
  resume["limite"] = ordered_json(member(reponse, "limite"));

  // Replaced through a complete temporary sibling: a crash or a full disk while writing
  // leaves the previous correspondence whole, never an empty file.
  base::fsutil::write_atomically(f, file_text(resume, identite, corr), {},
                           world.file_ops ? *world.file_ops : base::fsutil::real_ops());
  // Done once the new file is in place, with the prefix that begins the memo keys of a_acheter.
  oublier("a_acheter:", f);
  return resume;
}

// With an account, the summary is given only if the file was written for that same account;
// otherwise the result is empty, as if nothing had been synchronised. A null account skips this
// test.
ordered_json etat(const std::optional<fs::path>& fichier, const compte::Compte* compte) {
  const json doc = lire(fichier);
  if (!doc.is_object()) return ordered_json::object();
  if (compte) {
    const json& stored = member(doc, "compte");
    if (!truthy(stored) || stored != json(account_identity(compte))) return ordered_json::object();
  }
  // The parsed document holds its members sorted by name, so the order of the answer has to be set
  // here.
  static const std::vector<std::string> ordre = {"quand", "total", "reconnus", "envoyes", "tronque", "limite"};
  ordered_json out = ordered_json::object();
  for (const auto& nom : ordre)
    if (doc.contains(nom)) out[nom] = doc[nom];
  // Members this version does not know are given back after the known ones.
  for (const auto& [nom, valeur] : doc.items())
    if (nom != "compte" && nom != "correspondance" && !out.contains(nom)) out[nom] = valeur;
  return out;
}

// Turns the pairs round for lookup by remote id: "12" matched with 345 is found under 345.
OwnedTracks possedes(const fs::path& fichier) {
  OwnedTracks out;
  for (const auto& [content_id, tid] : correspondence(fichier)) out.emplace(tid, content_id);
  return out;
}

// Each object line is copied and gains "possede": the local content id, or null when the track is
// not owned or its id is not valid. Entries that are not objects are dropped.
ordered_json mark_owned(const json& lignes, const OwnedTracks& poss) {
  ordered_json out = ordered_json::array();
  if (!lignes.is_array()) return out;
  for (const auto& l : lignes) {
    if (!l.is_object()) continue;
    ordered_json copy = l;
    ordered_json owned_id;
    if (auto id = positive_id(member(l, "id"))) {
      auto it = poss.find(*id);
      if (it != poss.end()) owned_id = it->second;
    }
    copy["possede"] = owned_id;
    out.push_back(std::move(copy));
  }
  return out;
}

// The direction is part of the memo key, so answers for different directions stay apart: track 42
// without one uses "apres:42:". An empty answer becomes an empty object.
json apres_raw(compte::Compte& compte, std::int64_t tid, const std::string& sens,
               const std::optional<fs::path>& fichier, const World& world) {
  ordered_json corps = ordered_json::object();
  corps["p_id"] = tid;
  if (!sens.empty()) corps["p_sens"] = sens;
  const std::string cle = "apres:" + std::to_string(tid) + ":" + sens;
  json reponse = memo(
      cle, DUREE_APRES, [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_apres", corps); }, fichier, world);
  if (!truthy(reponse)) return json::object();
  return reponse;
}

ordered_json apres(compte::Compte& compte, const std::string& content_id, const std::optional<fs::path>& fichier,
                   const World& world) {
  const fs::path f = file_or_default(fichier);
  // The parsed file is a temporary that lives to the end of this statement. That is long enough,
  // because positive_id returns a value and not a reference into it.
  const auto tid = positive_id(member(member(lire(f), "correspondance"), content_id.c_str()));
  if (!tid) return ordered_json{{"reconnu", false}};
  const json reponse = apres_raw(compte, *tid, "", f, world);
  ordered_json out = ordered_json::object();
  out["reconnu"] = true;
  out["id"] = *tid;
  out["lien"] = SITE() + "/morceaux/" + std::to_string(*tid);
  out["total"] = reponse.is_object() && reponse.contains("total") ? ordered_json(reponse["total"]) : ordered_json(0);
  out["visibles"] = ordered_json(member(reponse, "visibles"));
  out["lignes"] = mark_owned(member(reponse, "lignes"), possedes(f));
  return out;
}

// The account is part of the key, so one account is not given the list kept for another.
json a_acheter(compte::Compte& compte, const std::optional<fs::path>& fichier, const World& world) {
  return memo(
      "a_acheter:" + account_identity(&compte), DUREE_A_ACHETER, [&] { return a_acheter_raw(compte); }, fichier, world);
}

json a_acheter_raw(compte::Compte& compte) {
  const auto ask = [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_a_acheter", ordered_json::object()); };
  json reponse;
  try {
    reponse = ask();
  } catch (const compte::CompteErreur& e) {
    // A sign-in error would only come back on a second try, so it is passed on at once. Other
    // account errors get one retry, whose own failure goes to the caller.
    if (about_sign_in(e)) throw;
    reponse = ask();
  }
  // Throwing here keeps a null answer from being returned as if it were a list.
  if (reponse.is_null()) throw compte::CompteErreur(std::string(compte::kRateMessage));
  return reponse;
}

// Maps an energy from 0 to 1 onto the whole numbers 1 to 10: 0.73 gives 7, and 0 gives 1. The
// result 0 is kept for input that holds no usable number.
int energie10(const json& e) {
  double x = 0;
  if (e.is_number()) {
    x = e.get<double>();
  } else if (e.is_boolean()) {
    x = e.get<bool>() ? 1.0 : 0.0;
  } else if (e.is_string()) {
    const std::string t = base::text::strip(e.get<std::string>());
    if (t.empty()) return 0;
    const char* debut = t.data();
    const char* text_end = t.data() + t.size();
    // std::from_chars does not accept a leading plus sign. The end test below refuses trailing
    // text, so "0.7x" gives 0.
    if (*debut == '+') ++debut;
    auto [p, ec] = std::from_chars(debut, text_end, x);
    if (ec != std::errc() || p != text_end) return 0;
  } else {
    return 0;
  }
  if (std::isnan(x)) return 0;
  // Bounded first: an infinite or huge energy is simply the top (or the bottom) of the scale.
  const double tenths = std::clamp(x * 10, -1.0, 11.0);
  return static_cast<int>(std::clamp<std::int64_t>(base::round_half_even(tenths), 1, 10));
}

// Reads a count leniently: true gives 1, 3.9 gives 3 and " 12 " gives 12. Anything else gives 0.
std::int64_t count_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a real outside the 64-bit range is undefined; 9e18 lies just below that limit of
    // about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return base::text::parse_int(base::text::strip(v.get<std::string>())).value_or(0);
  return 0;
}

// Looks at each pair of neighbours in `ids`: three ids a, b, c give a-b and b-c. For each pair it
// searches the follow-up tracks of the first for the second.
ordered_json enchainements(compte::Compte& compte, const std::vector<std::string>& ids,
                           const std::optional<fs::path>& fichier, const World& world) {
  const fs::path f = file_or_default(fichier);
  const json doc = lire(f);
  const json& corr = member(doc, "correspondance");
  ordered_json pairs = ordered_json::array();
  std::int64_t known = 0;
  std::int64_t played = 0;
  // The test for fewer than two ids also keeps the unsigned subtraction from wrapping round on an
  // empty list.
  const std::size_t n = ids.size() < 2 ? 0 : std::min<std::size_t>(ids.size() - 1, MAX_PAIRES);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& a = ids[k];
    const std::string& b = ids[k + 1];
    const auto ta = positive_id(member(corr, a.c_str()));
    const auto tb = positive_id(member(corr, b.c_str()));
    ordered_json p = ordered_json::object();
    p["de"] = a;
    p["vers"] = b;
    // A pair with an unrecognised track costs no remote call, and its entry has no "djs" or
    // "fois".
    if (!ta || !tb) {
      p["connu"] = false;
      p["joue"] = false;
      pairs.push_back(std::move(p));
      continue;
    }
    const json reponse = apres_raw(compte, *ta, "", f, world);
    const json* matched = nullptr;
    const json& lignes = member(reponse, "lignes");
    if (lignes.is_array())
      for (const auto& l : lignes)
        if (positive_id(member(l, "id")) == tb) {
          // Points into `reponse`, which lasts only for this turn of the loop, so the counts are
          // copied out below.
          matched = &l;
          break;
        }
    p["connu"] = true;
    p["joue"] = matched != nullptr;
    p["djs"] = matched ? count_of(member(*matched, "djs")) : 0;
    p["fois"] = matched ? count_of(member(*matched, "fois")) : 0;
    // Counts pairs with both tracks recognised; "jouees" counts those among them that were found,
    // so it never exceeds "connues".
    ++known;
    if (matched) ++played;
    pairs.push_back(std::move(p));
  }
  ordered_json out = ordered_json::object();
  out["paires"] = std::move(pairs);
  out["connues"] = known;
  out["jouees"] = played;
  return out;
}

}  // namespace tessera::quillmarsh
