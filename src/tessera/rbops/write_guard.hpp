// The one write wrapper of the routes that run a batch on the rekordbox library: it runs
// the batch and turns its result or its refusal into the answer the page reads (status and
// JSON body), and the library's change signature as the answers give it.
// Callers: the collection manager's edit, undo, resume and restore routes; the correction
// recipes' application.
// Thread-safety: no state; the batch engine's lock file serialises the batches themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rbops {

// A change signature as JSON text ("[[mtime_ns, size], ...]", ", " between items), "null"
// for none.
std::string signature_text(const std::optional<rekordbox::Signature>& signature);
// The change signature of `db` as that text; "null" when neither master.db nor its -wal
// file can be examined.
std::string signature_text(const std::filesystem::path& db);

// Runs `work` and returns the answer's status, its body in `body`. The result comes back
// with status 200 and the members "kind" (= `kind`) and "signature" (signature_text of `db`
// read after the batch) set over its own. Refusals: RekordboxUnavailable 503; Unverified
// 500 with "unverified": true; WriteRefused, Mismatch and XmlRefused 409; each as
// {"error": its text}. Any other exception passes, `body` untouched.
int write_guarded(std::string_view kind, const std::filesystem::path& db,
                  const std::function<nlohmann::ordered_json()>& work, nlohmann::ordered_json& body);

}  // namespace tessera::rbops
