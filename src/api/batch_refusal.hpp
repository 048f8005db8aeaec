// The HTTP answers of the write batches on the rekordbox library: the one write wrapper of
// the routes that run a batch and answer its result or refusal (the collection manager's
// edit, undo, resume and restore routes, the studio's publication), and the answer to a
// batch that did not go through, shared by the routes that answer its failures the same
// way (the intake, the insights' playlist writes, the recipes' application).
// Thread-safety: no state; the batch engine's lock file serialises the batches themselves.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/web.hpp"

namespace api {

// Runs `work` and answers its result: 200 with the members "kind" (= `kind`) and
// "signature" (rekordbox::signature_text of `db`, read after the batch) set over its own.
// Refusals: RekordboxUnavailable 503; Unverified 500 with "unverified": true; WriteRefused,
// Mismatch and XmlRefused 409; each as {"error": its text}. Any other exception passes.
web::Response batch_answer(std::string_view kind, const std::filesystem::path& db,
                           const std::function<nlohmann::ordered_json()>& work);

// The answer to the refusal of a write batch, as batch_answer gives it: RekordboxUnavailable
// 503; Unverified 500 with "unverified": true; WriteRefused, Mismatch and XmlRefused 409.
// Any other failure is thrown again unchanged.
web::Response write_refusal(std::exception_ptr failure);

// Refused, or its check failed with the backup back in place: 409 {"error": message}.
// Written but not verified to the end, awaiting its resumption: 500 {"error": message,
// "unverified": true}. Any other failure is thrown again unchanged.
web::Response batch_refusal(std::exception_ptr failure);

}  // namespace api
