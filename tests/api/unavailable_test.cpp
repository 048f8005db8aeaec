/*
 * Checks how a failed library read becomes an HTTP answer: the handler form, the direct form and
 * the body-and-status pair are given a RekordboxUnavailable and must agree on status 503 and on a
 * JSON body holding the error's own text. Other exceptions, and thrown values that are not
 * exceptions at all, must yield no answer.
 */
#include "api/unavailable.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace {

TEST(Unavailable, AnUnreadableLibraryIsAnswered503WithItsText) {
  web::Request request;
  const auto answer = api::unavailable_handler(
      request,
      std::make_exception_ptr(tessera::rekordbox::RekordboxUnavailable("Base Rekordbox illisible : réessaie")));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->body, "{\"error\":\"Base Rekordbox illisible : r\\u00e9essaie\"}\n");
  const auto direct =
      api::unavailable_answer(tessera::rekordbox::RekordboxUnavailable("Base Rekordbox illisible : réessaie"));
  EXPECT_EQ(direct.status, 503);
  EXPECT_EQ(direct.body, answer->body);
}

TEST(Unavailable, ThePairFormHoldsTheSameAnswer) {
  const tessera::rekordbox::RekordboxUnavailable error("n'importe quoi « ici »");
  const auto [body, status] = api::error_answer(error);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, (nlohmann::ordered_json{{"error", "n'importe quoi « ici »"}}));
  const auto answer = api::unavailable_answer(error);
  EXPECT_EQ(answer.status, status);
  EXPECT_EQ(answer.body, web::Response::json(body, status).body);
}

TEST(Unavailable, OtherErrorsPassOn) {
  web::Request request;
  EXPECT_FALSE(api::unavailable_handler(request, std::make_exception_ptr(std::runtime_error("autre"))).has_value());
  EXPECT_FALSE(api::unavailable_handler(request, std::make_exception_ptr(42)).has_value());
}

}  // namespace
