/*
 * Turns the outcome of a write into an HTTP answer, mapping exception types to statuses.
 * batch_answer runs the work and passes whatever it throws to write_refusal; batch_refusal does a
 * similar mapping for a shorter list of types. Both rethrow the stored exception to sort it by
 * type, so one that matches no handler carries on to the caller.
 */
#include "api/batch_refusal.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "formats/rekordbox/rbxml.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {

using nlohmann::ordered_json;

web::Response batch_answer(std::string_view kind, const std::filesystem::path& db,
                           const std::function<ordered_json()>& work) {
  ordered_json result;
  try {
    result = work();
  } catch (...) {
    return write_refusal(std::current_exception());
  }
  result["kind"] = std::string(kind);
  // Read after the work, so the client receives the signature of the database as the write left
  // it. It stands outside the try, so a failure here is not turned into a refusal.
  result["signature"] = tessera::rekordbox::signature_text(db);
  return web::Response::json(result);
}

// Needs a non-null exception pointer. The unverified flag lets a client tell that 500 from others.
web::Response write_refusal(std::exception_ptr failure) {
  auto refused = [](int status, const std::exception& e) {
    return web::Response::json(ordered_json{{"error", e.what()}}, status);
  };
  try {
    std::rethrow_exception(failure);
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return refused(503, e);
  } catch (const tessera::rbbatch::Unverified& e) {
    return web::Response::json(ordered_json{{"error", e.what()}, {"unverified", true}}, 500);
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return refused(409, e);
  } catch (const tessera::rbtx::Mismatch& e) {
    return refused(409, e);
  } catch (const formats::rekordbox::rbxml::XmlRefused& e) {
    return refused(409, e);
  }
}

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
