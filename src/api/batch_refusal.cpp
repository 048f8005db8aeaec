#include "api/batch_refusal.hpp"

#include <nlohmann/json.hpp>

#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace api {

web::Response batch_refusal(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return web::Response::error(409, e.what());
  } catch (const tessera::rbbatch::Mismatch& e) {
    return web::Response::error(409, e.what());
  } catch (const tessera::rbbatch::Unverified& e) {
    return web::Response::json(nlohmann::ordered_json{{"error", e.what()}, {"unverified", true}}, 500);
  }
}

}  // namespace api
