/*
 * Names a shared playlist by a digest, and builds, stores and partly reads back the XML copy kept
 * under that digest. The identity functions hash a JSON array, and the resulting hex text becomes
 * the copy's file name. Writing goes through one path: the whole text is assembled in memory by
 * concatenation, then handed to the atomic writer. Reading back here concerns only the root's
 * revision, which a later share compares with the account's row. No state is kept between calls,
 * so the same arguments give the same bytes.
 */
#include "tessera/playlist_mobile/identite.hpp"

#include <openssl/evp.h>
#include <pugixml.hpp>

#include <array>
#include <set>
#include <stdexcept>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/xml_text.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/playlist_mobile/playlist_mobile_internal.hpp"

namespace tessera::playlist_mobile {

using nlohmann::ordered_json;

namespace detail {

// The buffer has room for the largest digest EVP knows; `length` says how much of it was filled,
// 32 bytes for SHA-256, hence 64 characters. Each byte gives its high half first, so 0x0a becomes
// "0a" with its leading zero kept.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 indisponible");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string default_json(const ordered_json& value) { return base::jsontext::dump(value, base::jsontext::stored_ascii()); }

// Strings leave first because dumping them would add quotes. Integers reach the last line, where
// their JSON form is already the decimal text; an array or an object ends there too and comes out
// as JSON.
std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return base::jsontext::float_repr(value.get<double>());
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

}  // namespace detail

namespace {

// Starts with its own space, so calls can be chained straight after an element name. Only the
// value is escaped: `name` must already be a valid XML name.
void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  base::text::append_xml_attribute(out, value);
  out += '"';
}

// The reference returned points into `entry` and lasts only as long as that entry is left
// unchanged. An empty text is accepted; a number or a null is refused like a missing member.
const std::string& required_text(const ordered_json& entry, const char* member) {
  if (!entry.is_object()) throw std::invalid_argument("Morceau illisible : la copie de référence n'est pas écrite.");
  const auto found = entry.find(member);
  if (found == entry.end() || !found->is_string())
    throw std::invalid_argument(std::string("Morceau sans « ") + member +
                                " » en texte : la copie de référence n'est pas écrite.");
  return found->get_ref<const std::string&>();
}

}  // namespace

// Hashing a JSON array rather than joined texts keeps the borders between fields: "ab", "c" and
// "a", "bc" give different digests. Changing the order of the items or the JSON form would change
// the identities, and rows and copies stored under the earlier ones would no longer be found.
std::string identite_source(const std::optional<std::string>& uid, const std::string& appareil,
                            const std::string& pid) {
  ordered_json items = ordered_json::array();
  // A missing uid is the bare word null, which differs from an empty uid, written as two quotes.
  items.push_back(uid ? ordered_json(*uid) : ordered_json(nullptr));
  items.push_back(appareil);
  items.push_back(pid);
  return detail::sha256_hex(detail::default_json(items));
}

std::string identite_partage(const compte::Compte& compte, const std::string& pid) {
  return identite_source(compte.trousseau().lire(compte::kUidItem), compte.appareil_id(), pid);
}

std::filesystem::path shared_folder() { return base::paths::app_support_dir() / std::string(kSharedFolder); }

std::filesystem::path reference_copy(const std::string& source) {
  return shared_folder() / (source + std::string(kCopyExtension));
}

std::string reference_copy_text(const std::string& pid, const std::string& nom,
                                const std::vector<std::string>& dossiers, const ordered_json& morceaux,
                                std::int64_t revision) {
  if (!morceaux.is_array())
    throw std::invalid_argument("Morceaux illisibles : la copie de référence n'est pas écrite.");
  std::string collection;
  std::string keys;
  std::set<std::string> seen;
  // The four texts are checked before the duplicate test, so a repeated entry with a missing text
  // is refused as well.
  for (const auto& entry : morceaux) {
    const std::string& cle = required_text(entry, "cle");
    const std::string& titre = required_text(entry, "titre");
    const std::string& artiste = required_text(entry, "artiste");
    const std::string& genre = required_text(entry, "genre");
    // A track played twice is described once but listed twice: keys 7, 9, 7 give two elements in
    // the collection and three in the playlist node. The texts of the first occurrence are the
    // ones kept.
    if (seen.insert(cle).second) {
      collection += "<TRACK";
      append_attribute(collection, "TrackID", cle);
      append_attribute(collection, "Name", titre);
      append_attribute(collection, "Artist", artiste);
      append_attribute(collection, "Genre", genre);
      // These two are optional: an absent member writes no attribute. Their JSON form is used as
      // the value, so the writing of a number follows the JSON writer.
      for (const char* member : {"bpm", "energie"}) {
        const auto found = entry.find(member);
        if (found != entry.end()) append_attribute(collection, member, base::jsontext::dump(*found, base::jsontext::stored_utf8()));
      }
      collection += " />";
    }
    // Outside the duplicate test, since the playlist node must keep each entry in its position.
    keys += "<TRACK";
    append_attribute(keys, "Key", cle);
    keys += " />";
  }

  std::string out = "<" + std::string(kRootElement);
  append_attribute(out, kPlaylistIdAttribute, pid);
  append_attribute(out, kRevisionAttribute, std::to_string(revision));
  out += ">";
  out += collection.empty() ? "<COLLECTION />" : "<COLLECTION>" + collection + "</COLLECTION>";
  out += "<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\">";
  // Folders are opened from the outermost inwards and left open, so the playlist node lands inside
  // the last one. With folders A and B, the result is ROOT, A, B, then the playlist.
  for (const auto& dossier : dossiers) {
    out += "<NODE";
    append_attribute(out, "Type", "0");
    append_attribute(out, "Name", dossier);
    out += ">";
  }
  out += "<NODE";
  append_attribute(out, "Type", "1");
  append_attribute(out, "Name", nom);
  out += keys.empty() ? " />" : ">" + keys + "</NODE>";
  // Closes one node per folder opened above; ROOT is closed on the next line.
  for (std::size_t i = 0; i < dossiers.size(); ++i) out += "</NODE>";
  out += "</NODE></PLAYLISTS></" + std::string(kRootElement) + ">";
  return out;
}

void memoriser_base(const std::string& source, const std::string& pid, const std::string& nom,
                    const std::vector<std::string>& dossiers, const ordered_json& morceaux, std::int64_t revision,
                    base::fsutil::FileOps* file_ops) {
  write_reference_copy(shared_folder(), source, pid, nom, dossiers, morceaux, revision, file_ops);
}

void write_reference_copy(const std::filesystem::path& folder, const std::string& source, const std::string& pid,
                          const std::string& nom, const std::vector<std::string>& dossiers,
                          const ordered_json& morceaux, std::int64_t revision, base::fsutil::FileOps* file_ops) {
  // Built whole before anything touches the disk: a bad entry leaves no trace.
  const std::string text = reference_copy_text(pid, nom, dossiers, morceaux, revision);
  // A reference copy can be written again from the account's row: flushed, not synced.
  constexpr base::fsutil::AtomicOptions kCopyWrite{.durable = false, .create_parents = true, .remove_temp_on_failure = true};
  base::fsutil::write_atomically(folder / (source + std::string(kCopyExtension)), text, kCopyWrite,
                           file_ops ? *file_ops : base::fsutil::real_ops());
}

std::int64_t revision_of_copy(const std::filesystem::path& copy) {
  const std::string bytes = base::fsutil::read_file(copy);
  pugi::xml_document doc;
  // No DOCTYPE is processed and no entity but the predefined ones is expanded.
  const auto parsed = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw std::invalid_argument("Copie de référence illisible : " + copy.filename().string());
  // `data()` can serve as a C string here because the constant views a whole literal, which ends
  // with a zero.
  const auto attribute = doc.document_element().attribute(kRevisionAttribute.data());
  // An absent revision is told apart from an unreadable one: 0 lies below 1, the number recorded
  // for a newly created row, while a text that is not an integer throws.
  if (!attribute) return 0;
  const auto value = base::text::parse_int(attribute.value());
  if (!value)
    throw std::invalid_argument("Révision illisible dans la copie de référence : " + copy.filename().string());
  return *value;
}

}  // namespace tessera::playlist_mobile
