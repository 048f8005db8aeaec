// The HTTP answer to a write batch that did not go through, shared by the routes that run
// one and answer its failures the same way (the intake, the insights' playlist writes).
// Thread-safety: pure function.
#pragma once

#include <exception>

#include "http/web.hpp"

namespace api {

// Refused, or its check failed with the backup back in place: 409 {"error": message}.
// Written but not verified to the end, awaiting its resumption: 500 {"error": message,
// "unverified": true}. Any other failure is thrown again unchanged.
web::Response batch_refusal(std::exception_ptr failure);

}  // namespace api
