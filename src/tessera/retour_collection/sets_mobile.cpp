/*
 * Turns sets kept as rows behind the account's REST service into playlists of the collection's
 * tree, then records on the row which playlist it became. envois lists a library's rows that have
 * no playlist_id yet; creer takes one row, derives a marker from the library and the row's id, and
 * runs a create operation through the tree edit. The tree is written before the row, so a run can
 * stop between the two. The marker is the same at a repeat, which lets the tree edit answer with
 * the playlist it already created instead of adding a second one.
 */
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "tessera/compte/compte_http.hpp"
#include "base/jsontext.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace tessera::retour_collection {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kInvalidUuid = "Identifiant de set invalide.";
constexpr std::string_view kSetsPath = "/rest/v1/sets_mobile_rekordbox";

// RFC 4122's name space for URLs.
constexpr std::array<unsigned char, 16> kUrlNamespace{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                      0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr char kHex[] = "0123456789abcdef";

// Gives 0 to 15, or -1 outside the three ranges, so a caller can test the sign before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 16 bytes from the pointer without a length, so the caller must supply that many. Dashes
// before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form in lower case.
std::string formatted(const unsigned char* bytes) {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

// The search restarts at the front after each cut, so an occurrence formed by the cut goes too. An
// empty `what` would be found forever.
void erase_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
}

// A table the service lacks: its codes, or a 404 without any.
bool table_missing(const compte::CompteErreur& error) {
  if (error.pg_code == "PGRST205" || error.pg_code == "42P01") return true;
  return error.http_status == 404 && (!error.pg_code || error.pg_code->empty());
}

using base::jsontext::text_member;

}  // namespace

// Brings the accepted spellings (prefixes, braces, capitals, dashes or none) to one form.
// creation_id hashes the text, so two spellings of one id would otherwise give two markers.
// Prefixes go before braces, since in "urn:uuid:{...}" the opening brace is not yet at the front.
std::string canonical_uuid(std::string_view text) {
  std::string hex(text);
  erase_all(hex, "urn:");
  erase_all(hex, "uuid:");
  while (!hex.empty() && (hex.front() == '{' || hex.front() == '}')) hex.erase(0, 1);
  while (!hex.empty() && (hex.back() == '{' || hex.back() == '}')) hex.pop_back();
  erase_all(hex, "-");
  // The loop below reads up to hex[31], so the length is settled first.
  if (hex.size() != 32) throw std::invalid_argument(std::string(kInvalidUuid));
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument(std::string(kInvalidUuid));
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return formatted(bytes.data());
}

// A name-based UUID: SHA-1 over the namespace bytes followed by the name. A change to the domain,
// the separators or the order of the parts changes the ids, and sets already created would no
// longer match their marker.
std::string creation_id(const std::string& lib, const std::string& set_id) {
  const std::string name = std::string(kCreationDomain) + "/rekordbox/" + lib + "/" + set_id;
  std::string input(reinterpret_cast<const char*>(kUrlNamespace.data()), kUrlNamespace.size());
  input += name;
  // Sized for the largest digest because EVP_Digest writes the whole of it: SHA-1 gives 20 bytes,
  // of which the first 16 are used.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 || length < 16)
    throw std::runtime_error("SHA-1 indisponible");
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return formatted(digest.data());
}

// The offset is the number of rows gathered so far. Ordering by id after created_at settles ties,
// so rows of the same instant don't change places between two pages.
json envois(const CloudCall& compte, const std::string& lib) {
  json out = json::array();
  while (true) {
    json page;
    try {
      page = compte("GET",
                    std::string(kSetsPath) + "?bibliotheque=eq." + lib +
                        "&playlist_id=is.null&select=id,nom,parent,morceaux&order=created_at,id&limit=" +
                        std::to_string(kListingPage) + "&offset=" + std::to_string(out.size()),
                    std::nullopt);
    } catch (const compte::CompteErreur& error) {
      if (table_missing(error)) return json::array();
      throw;
    }
    if (!page.is_array()) throw std::invalid_argument("Réponse inattendue du compte pour les sets du téléphone.");
    for (auto& row : page) out.push_back(std::move(row));
    // Moving the rows out leaves the page's size as it was. A full last page costs one more
    // request, which comes back empty.
    if (page.size() < kListingPage) return out;
  }
}

std::string creer(const CloudCall& compte, const std::string& lib, const json& row, const World& world) {
  // value() throws on a non-object, hence the test; the calls on `row` further down rely on the id
  // having been found here.
  const json id = row.is_object() ? row.value("id", json()) : json();
  if (!id.is_string()) throw std::invalid_argument(std::string(kInvalidUuid));
  const std::string request_id = canonical_uuid(id.get<std::string>());
  const std::string marker = creation_id(lib, request_id);
  const std::string nom = text_member(row, "nom");
  const json morceaux = row.value("morceaux", json());

  // The row's members as the tree edit judges them: a name or parent of another kind than a
  // text is refused as such, and so are tracks that are not a list of texts.
  rbops_tree::TreeOp op;
  op.op = "create";
  const json name = row.value("nom", json());
  op.name = name.is_string() ? rbops::Given(name.get<std::string>()) : rbops::Given(nullptr);
  // A set at the top of the tree has a null parent: the operation then names none, since
  // the tree edit takes a present non-text parent for a malformed operation.
  if (const json parent = row.value("parent", json()); !parent.is_null())
    op.parent = parent.is_string() ? rbops::Given(parent.get<std::string>()) : rbops::Given(nullptr);
  std::vector<std::string> tracks;
  // One empty text stands for a member that is no list; an empty track list would pass for a set
  // without tracks.
  if (!morceaux.is_array()) tracks.emplace_back();
  for (const auto& track : morceaux.is_array() ? morceaux : json::array())
    tracks.push_back(track.is_string() ? track.get<std::string>() : std::string());
  op.tracks = std::move(tracks);
  rbops_tree::TreeOptions options;
  options.creation_uuid = marker;
  const rbops_tree::TreeResult receipt = rbops_tree::edit_playlist_tree({op}, options, world.mobile.target);

  std::string pid;
  // An id from an earlier run comes first, then the one just applied. With neither, the first
  // skipped entry gives the reason, as a single operation was sent.
  if (receipt.already_created && !receipt.already_created->empty()) {
    pid = *receipt.already_created;
  } else if (!receipt.applied.empty()) {
    pid = receipt.applied.at(0).id;
  } else {
    std::string raison(kNotCreated);
    if (!receipt.skipped.empty()) raison = receipt.skipped.at(0).reason;
    throw std::invalid_argument(raison);
  }

  // The row changes only while it still waits; the read-back tells whether this run's
  // playlist is the one it now names.
  const std::string url = std::string(kSetsPath) + "?id=eq." + request_id + "&bibliotheque=eq." + lib;
  compte("PATCH", url + "&playlist_id=is.null", ordered_json{{"playlist_id", pid}});
  const json saved = compte("GET", url + "&select=playlist_id", std::nullopt);
  // By now the playlist is in the tree. A row that is gone or names another playlist ends in an
  // error here, not in a success text.
  if (!saved.is_array() || saved.empty() || !saved.at(0).is_object() ||
      saved.at(0).value("playlist_id", json()) != json(pid))
    throw std::invalid_argument(std::string(kMarkUnconfirmed));
  const std::size_t count = morceaux.is_array() ? morceaux.size() : 0;
  return nom + " · playlist reçue, " + std::to_string(count) + " morceaux.";
}

}  // namespace tessera::retour_collection
