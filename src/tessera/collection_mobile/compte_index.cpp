// The account's side of the sync: its revision index, single rows, and whether the phone's
// changes of a playlist are already on the Mac (read against its shared playlist XML).
#include <pugixml.hpp>

#include <fstream>
#include <set>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"

namespace tessera::collection_mobile {
namespace {

// Deep equality as the account's JSON means it: object members in any order, 128 == 128.0.
template <class A, class B>
bool same(const A& a, const B& b) {
  // Integers are compared as integers, because large 64-bit values lose digits as doubles; one
  // floating side is enough to compare both as doubles, so 128 equals 128.0.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.template get<double>() == b.template get<double>();
    if (a.is_number_unsigned() || b.is_number_unsigned())
      return a.template get<std::uint64_t>() == b.template get<std::uint64_t>();
    return a.template get<std::int64_t>() == b.template get<std::int64_t>();
  }
  // Past the numbers, kinds must match: null never equals "" or 0. Callers that want an absent
  // member to count as null substitute null first.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus every key of `a` found in `b` prove the same key set, whatever the order;
    // ordered_json's own == would also compare member order.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto found = b.find(it.key());
      if (found == b.end() || !same(it.value(), *found)) return false;
    }
    return true;
  }
  if (a.is_string()) return a.template get_ref<const std::string&>() == b.template get_ref<const std::string&>();
  if (a.is_boolean()) return a.template get<bool>() == b.template get<bool>();
  return a.is_null();
}

// An absent or empty attribute counts as revision 0, not as none; text that does not begin with a
// number makes std::stoll throw.
std::optional<std::int64_t> revision_text(const char* text) {
  if (!text || !*text) return 0;
  return std::stoll(text);
}

// The start tag of the file's first element, read block by block up to its ">" only.
std::string first_start_tag(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Lecture impossible : " + file.string());
  std::string tag;
  // Scans in three states: between constructs, inside a prolog, comment or declaration to pass
  // over, and inside the wanted tag. The XML declaration and comments before the root are
  // therefore skipped without a parser.
  enum { kOutside, kSkip, kTag } state = kOutside;
  std::string skip_end;
  std::string window;
  char quote = 0;
  char c = 0;
  while (in.get(c)) {
    if (state == kOutside) {
      if (c != '<') continue;
      const int next = in.peek();
      if (next == '?') {
        state = kSkip;
        skip_end = "?>";
      } else if (next == '!') {
        // The "!" is consumed so that the next character can be peeked: "-" announces a comment,
        // which ends at "-->" and may itself contain ">".
        in.get(c);
        const std::string head = {static_cast<char>(in.peek())};
        state = kSkip;
        skip_end = head == "-" ? "-->" : ">";
      } else {
        state = kTag;
        tag = "<";
      }
      window.clear();
      continue;
    }
    if (state == kSkip) {
      window.push_back(c);
      // `window` keeps only the last characters read, as many as `skip_end` has, so a terminator
      // is recognised wherever it falls.
      if (window.size() > skip_end.size()) window.erase(0, 1);
      if (window == skip_end) state = kOutside;
      continue;
    }
    tag.push_back(c);
    // Inside quotes a ">" belongs to the value: Name="a>b" does not end the tag, and only the
    // quote character that opened the value closes it.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return tag;
    }
  }
  throw std::runtime_error("Fichier de base illisible : " + file.string());
}

// Order and duplicates are kept, so comparing two results compares track order as well as content.
// A track without a text "cle" throws.
std::vector<std::string> keys_of(const json& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.at("cle").get<std::string>());
  return out;
}

// The three names of one tag: the member in a row's track, the field in the received corrections,
// and the attribute of a TRACK in the shared XML.
struct TagField {
  const char* row;
  const char* record;
  const char* attribute;
};
constexpr TagField kTagFields[] = {{"titre", "title", "Name"}, {"artiste", "artist", "Artist"}, {"genre", "genre", "Genre"}};
// A track from the account with a member outside this set cannot be judged, and changes_received
// answers false for it.
const std::set<std::string> kAllowedKeys = {"cle", "corriges", "energie", "bpm", "titre", "artiste", "genre"};

// This text form serves both the identities looked up in the phone's memory and the comparison
// with XML attributes; changing it changes which entries are found.
std::string json_text(const json& value) { return base::jsontext::dump(value, base::jsontext::stored_ascii()); }

}  // namespace

// The fixed order by source and node keeps the offsets meaningful from one page to the next. A
// page shorter than kIndexPage ends the loop: 450 rows take pages of 200, 200 and 50, while
// exactly 400 need a third, empty page. kIndexPage must therefore not exceed what the service
// returns at once.
Revisions revisions(const Caller& appeler, const std::string& lib, std::string_view table) {
  Revisions out;
  std::int64_t offset = 0;
  while (true) {
    const json page = appeler("GET",
                              "/rest/v1/" + std::string(table) + "?select=source,noeud,revision&bibliotheque=eq." + lib +
                                  "&order=source,noeud&offset=" + std::to_string(offset) +
                                  "&limit=" + std::to_string(kIndexPage),
                              std::nullopt);
    if (!page.is_array()) throw SyncError(std::string(kUnreadableIndex));
    // A row without its source, node or revision, or with one of another type, is an index
    // the run cannot read, not a failure of the program.
    try {
      for (const auto& item : page)
        out[Key{std::string(table), item.at("source").get<std::string>(), item.at("noeud").get<std::int64_t>()}] =
            item.at("revision").get<std::int64_t>();
    } catch (const json::exception&) {
      throw SyncError(std::string(kUnreadableIndex));
    }
    offset += static_cast<std::int64_t>(page.size());
    if (static_cast<std::int64_t>(page.size()) < kIndexPage) return out;
  }
}

std::string chemin(const Ligne& row) {
  // Ends inside the query string, so lire can append its "&select=".
  return "/rest/v1/" + row.table + "?source=eq." + row.source + "&noeud=eq." + std::to_string(row.noeud);
}

std::pair<std::optional<ordered_json>, std::optional<std::int64_t>> lire(const Caller& appeler, const Ligne& row) {
  const json answer = appeler("GET", chemin(row) + "&select=nom,dossier,morceaux,revision", std::nullopt);
  // Tested before the type: a null answer and an empty list both mean that the row does not exist.
  if (answer.empty()) return {std::nullopt, std::nullopt};
  if (!answer.is_array()) throw SyncError(std::string(kUnreadableIndex));
  try {
    const json& item = answer.at(0);
    ordered_json data = ordered_json::object();
    // json and ordered_json are distinct types, so each value passes through its text. The members
    // are set in the order Ligne::donnees uses.
    data["nom"] = ordered_json::parse(item.at("nom").dump());
    data["dossier"] = ordered_json::parse(item.at("dossier").dump());
    data["morceaux"] = ordered_json::parse(item.at("morceaux").dump());
    return {std::move(data), item.at("revision").get<std::int64_t>()};
  } catch (const json::exception&) {
    throw SyncError(std::string(kUnreadableIndex));
  }
}

std::filesystem::path base_path(const World& world, const std::string& source) {
  // The World is completed only when its folder is missing, so a caller's own app_support is used
  // as it is.
  const auto root = world.app_support.empty() ? complete(world).app_support : world.app_support;
  return root / std::string(playlist_mobile::kSharedFolder) / (source + std::string(playlist_mobile::kCopyExtension));
}

std::optional<std::int64_t> base_xml(const Ligne& row, const World& world) {
  if (row.pid.empty()) return std::nullopt;
  const auto file = base_path(world, row.source);
  if (!base::fsutil::is_file(file)) return std::nullopt;
  // Only the root's attributes are needed, so the tracks are never parsed: <A B="1"> becomes <A
  // B="1"/>, and a tag already self-closed stays unchanged.
  std::string tag = first_start_tag(file);
  // The start tag alone, closed, reads as a whole document.
  if (tag.size() >= 2 && tag[tag.size() - 2] != '/') tag.insert(tag.size() - 1, "/");
  pugi::xml_document doc;
  if (!doc.load_string(tag.c_str(), pugi::parse_default))
    throw std::runtime_error("Fichier de base illisible : " + file.string());
  const pugi::xml_node root = doc.first_child();
  if (row.pid != root.attribute("QuillmarshPlaylistID").as_string()) return std::nullopt;
  return revision_text(root.attribute("Revision").as_string(nullptr));
}

bool equivalent(const std::optional<ordered_json>& remote, const Ligne& row) {
  if (!remote || remote->empty()) return false;
  if (same(*remote, row.donnees)) return true;
  if (row.table != PLAYLISTS || row.retrait) return false;
  // Live playlists get a second comparison without "corriges", the list of corrected fields, which
  // the account's tracks may carry: {"cle":"7","titre":"A","corriges":["titre"]} then equals
  // {"cle":"7","titre":"A"}. Index rows and withdrawals must match exactly.
  ordered_json copy = *remote;
  if (copy.contains("morceaux") && copy["morceaux"].is_array())
    for (auto& track : copy["morceaux"])
      if (track.is_object()) track.erase("corriges");
  return same(copy, row.donnees);
}

// A three-way check between the account's copy, the local row and the shared XML as base. Each
// name, folder path, track order and tag from the account must equal the local value or the base
// value, the latter replaced by what was recorded as applied from the phone. The first value that
// matches neither answers false.
bool changes_received(const Ligne& row, const ordered_json& remote_ordered, const std::string& uid,
                          std::optional<std::int64_t> revision_base, const World& given) {
  if (row.pid.empty() || row.retrait || remote_ordered.empty() || !revision_base) return false;
  const World world = complete(given);
  const auto file = base_path(world, row.source);
  if (!base::fsutil::is_file(file)) return false;
  const std::string bytes = base::fsutil::read_file(file);
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default))
    throw std::runtime_error("Fichier de base illisible : " + file.string());
  const pugi::xml_node root = doc.document_element();
  if (row.pid != root.attribute("QuillmarshPlaylistID").as_string()) return false;
  // The XML is a valid base only for the revision it was written for; with another one, old values
  // could pass for known ones.
  if (revision_text(root.attribute("Revision").as_string(nullptr)) != revision_base) return false;
  const pugi::xpath_node playlist = root.select_node(".//PLAYLISTS//NODE[@Type='1']");
  if (!playlist) return false;
  json base_folders = json::array();
  // The first folder node is the tree's root and is not part of the path: ROOT, House, 2024 gives
  // ["House", "2024"].
  bool first = true;
  for (const auto& folder : root.select_nodes(".//PLAYLISTS//NODE[@Type='0']")) {
    if (first) {
      first = false;
      continue;
    }
    base_folders.push_back(folder.node().attribute("Name").as_string());
  }
  // Both sides become plain json, whose objects compare without regard to member order.
  const json distant = json::parse(remote_ordered.dump());
  const json local = json::parse(row.donnees.dump());
  const json& nom = distant.at("nom");
  if (!(nom == local.at("nom") || nom == json(playlist.node().attribute("Name").as_string()))) return false;
  const json& dossier = distant.at("dossier");
  if (!(dossier == local.at("dossier") || dossier == base_folders)) return false;

  // The hash covers the whole file, so rewriting it with different bytes changes both identities
  // below, and earlier applied orders and corrections no longer match.
  const std::string empreinte = sha256_text(bytes);
  const std::string version = json_text(json::array({uid, row.source, row.noeud, row.pid, empreinte}));
  json base_order = json::array();
  // An order already applied from the phone takes the place of the XML's, since it is the more
  // recent common state.
  if (auto applied = world.derniere_version(version)) {
    base_order = *applied;
  } else {
    for (const auto& t : playlist.node().children("TRACK")) base_order.push_back(t.attribute("Key").as_string());
  }
  const json remote_keys = keys_of(distant.at("morceaux"));
  // The whole sequence must match one side. With base 1,2,3 and local 1,3, the account's 1,3
  // passes but 3,1 does not.
  if (!(remote_keys == base_order || remote_keys == json(keys_of(local.at("morceaux"))))) return false;

  std::map<std::string, pugi::xml_node> base_tracks;
  // These nodes are handles into `doc`, which must outlive the map. For a repeated TrackID the
  // first track is kept.
  for (const auto& t : root.child("COLLECTION").children("TRACK")) base_tracks.emplace(t.attribute("TrackID").as_string(), t);
  std::map<std::string, json> local_tracks;
  for (const auto& t : local.at("morceaux")) local_tracks.emplace(t.at("cle").get<std::string>(), t);
  const ReceivedTags received = world.tags_recus(json_text(json::array({uid, row.source, empreinte})));

  for (const auto& track : distant.at("morceaux")) {
    const std::string cle = track.at("cle").get<std::string>();
    std::set<std::string> corriges;
    if (track.contains("corriges") && track["corriges"].is_array())
      for (const auto& f : track["corriges"]) corriges.insert(base::jsontext::text_or_json(f));
    // Only the three tags have a recorded correction to check against; a correction of any other
    // field cannot be confirmed.
    for (const auto& f : corriges)
      if (f != "titre" && f != "artiste" && f != "genre") return false;
    for (const auto& [k, v] : track.items())
      if (!kAllowedKeys.count(k)) return false;
    const auto base_track = base_tracks.find(cle);
    const auto local_track = local_tracks.find(cle);
    for (const auto& field : kTagFields) {
      if (!track.contains(field.row)) return false;
      std::optional<json> reference;
      if (base_track != base_tracks.end()) reference = json(base_track->second.attribute(field.attribute).as_string());
      // For a corrected field, the value recorded as applied replaces the XML's. If the XML says
      // House and the phone's Techno was recorded, Techno is accepted; without that record it
      // passes only if the local row says Techno too.
      if (corriges.count(field.row)) {
        const auto recorded = received.find({cle, field.record});
        if (recorded != received.end()) reference = recorded->second;
      }
      const json value = track.at(field.row);
      const json local_value = local_track != local_tracks.end() && local_track->second.contains(field.row)
                                   ? local_track->second.at(field.row)
                                   : json();
      // For a track absent from the XML and without a recorded correction, only null or the local
      // value is accepted.
      const bool as_reference = reference ? value == *reference : value.is_null();
      if (!(value == local_value || as_reference)) return false;
    }
    // The account may still follow the base order and hold a track the local row has dropped;
    // there is then no local tempo or energy to compare.
    if (local_track == local_tracks.end()) continue;
    for (const char* field : {"bpm", "energie"}) {
      const json value = track.contains(field) ? track.at(field) : json();
      const json local_value = local_track->second.contains(field) ? local_track->second.at(field) : json();
      if (same(value, local_value)) continue;
      if (base_track == base_tracks.end()) return false;
      const pugi::xml_attribute attribute = base_track->second.attribute(field);
      // The XML holds text, so the value is compared in its JSON form: 128 matches "128" but not
      // "128.00". A missing attribute never matches.
      if (!attribute || attribute.as_string() != json_text(value)) return false;
    }
  }
  return true;
}

}  // namespace tessera::collection_mobile
