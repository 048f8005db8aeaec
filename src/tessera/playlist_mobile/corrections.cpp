#include "tessera/playlist_mobile/corrections.hpp"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/platform_words.hpp"
#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/playlist_mobile/playlist_mobile_internal.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::playlist_mobile {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The three fields the phone corrects: its name, the track field, the copy's attribute.
struct SharedField {
  std::string_view champ;
  std::string_view field;
  const char* attribute;
};
constexpr SharedField kSharedFields[] = {{"titre", "title", "Name"}, {"artiste", "artist", "Artist"}, {"genre", "genre", "Genre"}};

const SharedField* shared_field_named(std::string_view name) {
  for (const auto& c : kSharedFields)
    if (c.champ == name) return &c;
  return nullptr;
}

const std::string& track_field(const playlists::Track& track, std::string_view field) {
  if (field == "title") return track.title;
  if (field == "artist") return track.artist;
  return track.genre;
}

[[noreturn]] void unreadable(const std::string& what) {
  throw std::invalid_argument("Copie de référence illisible : " + what + ".");
}

// UTF-16 after a byte-order mark, strictly: an odd length or an unpaired surrogate fails.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) unreadable("UTF-16 tronqué");
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) unreadable("UTF-16 invalide");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) unreadable("UTF-16 invalide");
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) unreadable("UTF-16 invalide");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    out += base::text::to_utf8(cp);
  }
  return out;
}

std::string decode(const std::string& bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE)
    return decode_utf16(std::string_view(bytes).substr(2), true);
  if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF)
    return decode_utf16(std::string_view(bytes).substr(2), false);
  std::string_view text = bytes;
  if (text.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) text.remove_prefix(3);
  if (!base::text::is_valid_utf8(text)) unreadable("UTF-8 invalide");
  return std::string(text);
}

const json& member(const json& row, const char* name) {
  if (!row.is_object() || !row.contains(name))
    throw std::invalid_argument(std::string("Ligne du téléphone sans « ") + name + " ».");
  return row.at(name);
}

// Everything read once from the reference copy.
struct Copy {
  pugi::xml_document doc;
  std::vector<pugi::xml_node> noeuds;                // playlist nodes, document order
  std::map<pugi::xml_node, pugi::xml_node> parents;  // child element -> its NODE
  std::unordered_map<std::string, pugi::xml_node> pistes;
};

void read_copy(const std::string& text, Copy& copy) {
  // Without parse_doctype a DOCTYPE is stepped over: no DTD is read and no entity of its
  // own is expanded; a reference to one stays as written.
  const auto parsed = copy.doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) unreadable(parsed.description());
  pugi::xml_node root = copy.doc.document_element();
  if (!root) unreadable("aucun élément");

  // Document order; a node counts once however many PLAYLISTS enclose it.
  struct Walker : pugi::xml_tree_walker {
    Copy* copy;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      if (std::string_view(node.name()) == "NODE") {
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
          if (child.type() == pugi::node_element) copy->parents[child] = node;
        if (std::string_view(node.attribute("Type").value()) == "1" && node.attribute("Type")) {
          for (pugi::xml_node up = node.parent(); up && up != copy->doc.document_element(); up = up.parent())
            if (std::string_view(up.name()) == "PLAYLISTS") {
              copy->noeuds.push_back(node);
              break;
            }
        }
      }
      return true;
    }
  } walker;
  walker.copy = &copy;
  root.traverse(walker);

  for (const auto& track : root.child("COLLECTION").children("TRACK"))
    copy.pistes.insert_or_assign(track.attribute("TrackID").value(), track);
}

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += separator;
    out += names[i];
  }
  return out;
}

// Every playlist of the library (folders aside) by the names of its folders and its own,
// outermost first.
using PlaylistsByPath = std::map<std::vector<std::string>, std::vector<std::string>>;

PlaylistsByPath playlists_by_path(const rekordbox::Library& library, const rekordbox::PlaylistIndex& by_id) {
  PlaylistsByPath out;
  for (const auto& p : library.playlists) {
    if (p.is_folder) continue;
    std::vector<std::string> names{p.name};
    std::set<std::string> visited{p.id};
    for (const rekordbox::Playlist* parent = by_id.find(p.parent_id);
         parent != nullptr && visited.insert(parent->id).second; parent = by_id.find(parent->parent_id))
      names.insert(names.begin(), parent->name);
    out[names].push_back(p.id);
  }
  return out;
}

// The phone's tag corrections gathered over every row: (track id, phone field) in
// first-insertion order, each with its (origin, value) pairs.
struct ReceivedTags {
  std::vector<std::pair<std::string, std::string>> keys;
  std::map<std::pair<std::string, std::string>, std::set<std::pair<std::string, std::string>>> values;
};

// What one call reads every row against.
struct Context {
  const Copy& copy;
  const rekordbox::Library& library;
  const rekordbox::PlaylistIndex& by_id;
  const PlaylistsByPath& by_path;
  bool native;
  std::string source;
  std::string copy_digest;
  std::vector<TagCorrection>* tags;
  const CorrectionsOptions& options;
  const World& world;
  std::unique_ptr<LiveOrders> live;  // one snapshot of the live library, read at the first need
};

// One page of the phone's rows: the rows given, or the service's from `offset` on.
json read_page(const CloudCall& compte, const Context& c, std::size_t offset) {
  json page;
  if (c.options.lignes_distantes) {
    page = *c.options.lignes_distantes;
  } else {
    page = compte("GET",
                  "/rest/v1/playlists_rekordbox?select=proprietaire,noeud,morceaux,revision&source=eq." + c.source +
                      "&revision=gt.1&order=noeud&limit=" + std::to_string(kRowsPage) +
                      "&offset=" + std::to_string(offset),
                  std::nullopt);
  }
  if (!page.is_array()) throw std::invalid_argument("Réponse du compte illisible pour les playlists partagées.");
  return page;
}

// The names of the node's folders and its own, outermost first; the root folder is never named.
std::vector<std::string> node_path(const Copy& copy, const pugi::xml_node& node) {
  std::vector<std::string> names{node.attribute("Name").value()};
  for (auto up = copy.parents.find(node); up != copy.parents.end();) {
    const pugi::xml_node ancestor = up->second;
    up = copy.parents.find(ancestor);
    if (up == copy.parents.end()) break;
    names.insert(names.begin(), ancestor.attribute("Name").value());
  }
  return names;
}

// The rekordbox playlists the node may stand for: the copy's own playlist when it was
// shared from the library, else those of the same path.
std::vector<std::string> candidates_for(const Context& c, const std::vector<std::string>& names) {
  std::vector<std::string> candidates;
  if (c.native) {
    const std::string id = c.copy.doc.document_element().attribute(kPlaylistIdAttribute.data()).value();
    const rekordbox::Playlist* p = c.by_id.find(id);
    if (c.copy.doc.document_element().attribute(kPlaylistIdAttribute.data()) && p != nullptr && !p->is_folder)
      candidates.push_back(id);
  } else if (const auto found = c.by_path.find(names); found != c.by_path.end()) {
    candidates = found->second;
  }
  return candidates;
}

// The values the phone corrected in the row's entries, under `origine`.
void gather_tags(const json& morceaux, const std::string& origine, ReceivedTags& received) {
  for (const auto& entry : morceaux) {
    const std::string cle = detail::text_of(entry.at("cle"));
    const auto corriges = entry.find("corriges");
    if (corriges == entry.end() || !corriges->is_array()) continue;
    for (const auto& name : *corriges) {
      if (!name.is_string() || shared_field_named(name.get<std::string>()) == nullptr) continue;
      const auto value = entry.find(name.get<std::string>());
      if (value == entry.end() || !value->is_string()) continue;
      const std::pair<std::string, std::string> key{cle, name.get<std::string>()};
      if (!received.values.count(key)) received.keys.push_back(key);
      received.values[key].insert({origine, value->get<std::string>()});
    }
  }
}

// The playlist's order now: the one given, else the live library's.
std::vector<std::string> current_order(Context& c, const std::string& pid) {
  std::vector<std::string> actuel;
  if (c.options.ordres_actuels) {
    if (const auto found = c.options.ordres_actuels->find(pid); found != c.options.ordres_actuels->end())
      actuel = found->second;
  } else {
    if (!c.live) c.live = std::make_unique<LiveOrders>(live_db(c.world));
    actuel = c.live->order(pid);
  }
  return actuel;
}

// One row of the phone: a plan when it changed an order the Mac still holds, a line left
// aside when it cannot be applied; its tag corrections are gathered when asked for.
void read_row(const json& row, Context& c, ReceivedTags& received, CorrectionsRead& out) {
  const json& noeud = member(row, "noeud");
  if (!noeud.is_number()) throw std::invalid_argument("Ligne du téléphone au nœud illisible.");
  const double index = noeud.get<double>();
  if (index < 0 || index >= static_cast<double>(c.copy.noeuds.size())) {
    out.ignores.emplace_back(kNodeMissing);
    return;
  }
  const json& proprietaire = member(row, "proprietaire");
  const std::string origine = detail::default_json(ordered_json::array({proprietaire, c.source, c.copy_digest}));

  const pugi::xml_node node = c.copy.noeuds[static_cast<std::size_t>(index)];
  const std::vector<std::string> names = node_path(c.copy, node);
  const std::string chemin = join(names, " / ");
  const std::vector<std::string> candidates = candidates_for(c, names);
  if (candidates.size() != 1) {
    out.ignores.push_back(chemin + std::string(kNameAmbiguous));
    return;
  }
  const std::string pid = candidates.front();

  std::vector<std::string> avant;
  for (const auto& track : node.children("TRACK")) avant.emplace_back(track.attribute("Key").value());
  const json& morceaux = member(row, "morceaux");
  std::vector<std::string> apres;
  for (const auto& entry : morceaux) apres.push_back(detail::text_of(member(entry, "cle")));
  if (c.tags != nullptr) gather_tags(morceaux, origine, received);

  const std::vector<std::string> actuel = current_order(c, pid);
  const std::string identite =
      detail::default_json(ordered_json::array({proprietaire, c.source, noeud, pid, c.copy_digest}));
  if (actuel == apres) return;
  const auto precedent = derniere_version(identite);
  const std::vector<std::string>& base = precedent ? *precedent : avant;
  if (apres == base) return;
  if (actuel != base) {
    out.ignores.push_back(chemin + std::string(kChangedOnMac));
    return;
  }
  std::vector<OrderOp> ops;
  try {
    ops = operations(pid, base, apres);
  } catch (const std::invalid_argument& e) {
    out.ignores.push_back(chemin + " — " + e.what());
    return;
  }
  out.plans.push_back(Plan{chemin, pid, base, std::move(ops), identite, apres});
}

// The value a tag correction started from: the copy's, else the one last shared with the
// phone; none when neither knows the track.
std::optional<std::string> original_value(const Context& c, const std::string& cle, const std::string& champ,
                                          const SharedField& field) {
  std::optional<std::string> base;
  if (const auto found_track = c.copy.pistes.find(cle); found_track != c.copy.pistes.end()) {
    base = found_track->second.attribute(field.attribute).value();
  } else if (c.options.tags_collection) {
    if (const auto known = c.options.tags_collection->find(cle); known != c.options.tags_collection->end())
      if (const auto value = known->second.find(champ); value != known->second.end()) base = value->second;
  }
  return base;
}

// One corrected field of one track, judged against the value it started from, the values
// already applied from each origin and the collection now: a tag correction, a line left
// aside, or nothing to do. `bases` keeps each origin's applied values once read.
void judge_tag(const Context& c, const std::pair<std::string, std::string>& key, const ReceivedTags& received,
               std::map<std::string, ReceivedValues>& bases, CorrectionsRead& out) {
  const auto& [cle, champ] = key;
  const SharedField& ch = *shared_field_named(champ);
  const std::string field(ch.field);
  const std::optional<std::string> base = original_value(c, cle, champ, ch);
  const auto& values = received.values.at(key);
  if (!base) {
    out.ignores.push_back("#" + cle + " — la valeur d’origine de " + champ + " manque dans cet instantané.");
    if (c.options.propositions)
      for (const auto& [origine, value] : values) (*c.options.propositions)[{cle, field}].insert(value);
    return;
  }
  std::set<std::string> attendues;
  std::set<std::string> actives;
  for (const auto& [origine, value] : values) {
    auto known = bases.find(origine);
    if (known == bases.end()) known = bases.emplace(origine, tags_recus(origine)).first;
    const auto applied = known->second.find({cle, field});
    const std::string& ancien = applied != known->second.end() ? applied->second : *base;
    if (ancien == value) continue;
    actives.insert(value);
    attendues.insert(ancien);
    if (c.options.origines_tags) (*c.options.origines_tags)[{cle, field, value}].insert(origine);
  }
  if (c.options.propositions) (*c.options.propositions)[{cle, field}].insert(actives.begin(), actives.end());
  if (actives.empty()) return;
  if (actives.size() > 1 || attendues.size() > 1) {
    out.ignores.push_back("#" + cle + " — deux corrections différentes pour " + champ + ".");
    return;
  }
  const std::string& active = *actives.begin();
  const std::string& expected = *attendues.begin();
  const playlists::Track* track = c.library.tracks.find(cle);
  if (track != nullptr && track_field(*track, field) == active) return;
  if (track == nullptr || track_field(*track, field) != expected) {
    out.ignores.push_back("#" + cle + " — " + champ + " a changé sur " TESSERA_THE_COMPUTER ".");
    return;
  }
  c.tags->push_back(TagCorrection{cle, field, expected, active});
}

}  // namespace

CorrectionsRead lire_corrections(const CloudCall& compte, const std::filesystem::path& xml, const rekordbox::Library& library,
                         std::vector<TagCorrection>* tags, const std::optional<std::string>& source_native,
                         const CorrectionsOptions& options, const World& world) {
  const std::string bytes = base::fsutil::read_file(xml);
  const std::string decoded = decode(bytes);
  const bool native = source_native && !source_native->empty();
  std::string source = native ? *source_native : detail::sha256_hex(decoded);
  std::string copy_digest = detail::sha256_hex(bytes);

  Copy copy;
  read_copy(decoded, copy);
  const rekordbox::PlaylistIndex by_id(library);
  const PlaylistsByPath by_path = playlists_by_path(library, by_id);
  Context c{copy, library, by_id, by_path, native, std::move(source), std::move(copy_digest),
            tags, options, world, nullptr};

  ReceivedTags received;
  CorrectionsRead out;
  for (std::size_t offset = 0;;) {
    const json page = read_page(compte, c, offset);
    for (const auto& row : page) read_row(row, c, received, out);
    if (options.lignes_distantes || page.size() < kRowsPage) break;
    offset += page.size();
  }

  if (tags == nullptr) return out;
  std::map<std::string, ReceivedValues> bases;
  for (const auto& key : received.keys) judge_tag(c, key, received, bases, out);
  return out;
}

}  // namespace tessera::playlist_mobile
