/*
 * Turns the outcome of a batch on the library into a status and a JSON body. write_guarded runs
 * the work, adds the kind and the library's signature to its result, and maps the refusals it
 * knows to 409, 500 or 503.
 */
#include "tessera/rbops/write_guard.hpp"

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rbops {

using nlohmann::ordered_json;

std::string signature_text(const std::optional<rekordbox::Signature>& signature) {
  ordered_json value;
  if (signature) {
    // Made an array first, so a present but empty signature gives "[]" and only an absent one
    // "null".
    value = ordered_json::array();
    for (const auto& [mtime, size] : *signature) value.push_back({mtime, size});
  }
  return jsontext::dump(value, jsontext::stored_ascii());
}

std::string signature_text(const std::filesystem::path& db) { return signature_text(rekordbox::db_signature(db)); }

int write_guarded(std::string_view kind, const std::filesystem::path& db, const std::function<ordered_json()>& work,
                  ordered_json& body) {
  auto refused = [&body](int status, const std::exception& e) {
    body = ordered_json{{"error", e.what()}};
    return status;
  };
  try {
    ordered_json result = work();
    result["kind"] = std::string(kind);
    // Read after work has run, so the page gets the state its own change left.
    result["signature"] = signature_text(db);
    // Assigned last, so a failure while reading the signature cannot leave a success in body.
    body = std::move(result);
    return 200;
  } catch (const rekordbox::RekordboxUnavailable& e) {
    return refused(503, e);
  } catch (const rbbatch::Unverified& e) {
    body = ordered_json{{"error", e.what()}, {"unverified", true}};
    return 500;
  } catch (const rbwrite::WriteRefused& e) {
    return refused(409, e);
  } catch (const rbtx::Mismatch& e) {
    return refused(409, e);
  } catch (const rbxml::XmlRefused& e) {
    return refused(409, e);
  }
}

}  // namespace tessera::rbops
