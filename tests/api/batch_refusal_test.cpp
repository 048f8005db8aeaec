// The answers of the write batches: the write wrapper's result with its kind and signature,
// each refusal's status and exact body, and the failures that pass on; and the shorter
// mapping of the routes that answer a batch that did not go through.
#include "api/batch_refusal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/rekordbox/rbxml.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

using nlohmann::ordered_json;
using Work = std::function<ordered_json()>;

// Makes a piece of work that throws Failure as soon as it runs, so one table can hold successes
// and failures side by side. The message is kept as a bare pointer, so its text must outlive the
// returned function; the string literals passed here do.
template <typename Failure>
Work failing(const char* message) {
  // The return type is spelled out because the body only throws: left to deduction it would be
  // void, and such a lambda does not convert to Work.
  return [message]() -> ordered_json { throw Failure(message); };
}

TEST(BatchAnswer, AnswersTheResultOrTheRefusal) {
  struct Case {
    std::string label;
    Work work;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // "kind" and "signature" replace members of the result of the same name.
      {"written",
       [] {
         // The members are given as sautes, kind, appliques, and ordered_json keeps that order;
         // the expected body has them alphabetically, so this row also pins the sorting of the
         // answer.
         return ordered_json{{"sautes", ordered_json::array()}, {"kind", "autre"}, {"appliques", 2}};
       },
       200, "{\"appliques\":2,\"kind\":\"informations\",\"sautes\":[],\"signature\":\"null\"}\n"},
      {"unavailable", failing<tessera::rekordbox::RekordboxUnavailable>("absente"), 503, "{\"error\":\"absente\"}\n"},
      {"unverified", failing<tessera::rbbatch::Unverified>("à vérifier"), 500,
       "{\"error\":\"\\u00e0 v\\u00e9rifier\",\"unverified\":true}\n"},
      {"refused", failing<tessera::rbwrite::WriteRefused>("Un lot est déjà en cours."), 409,
       "{\"error\":\"Un lot est d\\u00e9j\\u00e0 en cours.\"}\n"},
      {"mismatch", failing<tessera::rbtx::Mismatch>("écart"), 409, "{\"error\":\"\\u00e9cart\"}\n"},
      {"xml", failing<formats::rekordbox::rbxml::XmlRefused>("xml"), 409, "{\"error\":\"xml\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The database path names no file, so the successful row carries the text "null" as its
    // signature: a JSON string, not a JSON null.
    const auto got = api::batch_answer("informations", "/nowhere/master.db", c.work);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_type, "application/json");
    EXPECT_EQ(got.body, c.body);
  }
  EXPECT_THROW(api::batch_answer("informations", "/nowhere/master.db", failing<std::logic_error>("bug")),
               std::logic_error);
}

TEST(BatchAnswer, TheSignatureIsReadAfterTheBatch) {
  testing_support::TempDir dir;
  const auto db = dir / "master.db";
  const auto got = api::batch_answer("arborescence", db, [&] {
    // The file comes into being inside the work. A signature taken before the batch would be the
    // "null" of a missing file, and both signature checks below would fail.
    testing_support::write_file(db, "seize octets ici");
    return ordered_json::object();
  });
  const auto body = nlohmann::json::parse(got.body);
  EXPECT_EQ(body["signature"], tessera::rekordbox::signature_text(db));
  EXPECT_NE(body["signature"], "null");
  EXPECT_EQ(body["kind"], "arborescence");
}

TEST(BatchRefusal, AnswersTheRefusalsOfABatchAndPassesTheRest) {
  struct Case {
    std::string label;
    std::exception_ptr failure;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"refused", std::make_exception_ptr(tessera::rbwrite::WriteRefused("refusé")), 409,
       "{\"error\":\"refus\\u00e9\"}\n"},
      {"mismatch", std::make_exception_ptr(tessera::rbbatch::Mismatch("écart")), 409, "{\"error\":\"\\u00e9cart\"}\n"},
      {"unverified", std::make_exception_ptr(tessera::rbbatch::Unverified("à vérifier")), 500,
       "{\"error\":\"\\u00e0 v\\u00e9rifier\",\"unverified\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = api::batch_refusal(c.failure);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // batch_answer turns this same failure into a 503, but batch_refusal throws it again, so a route
  // that uses the shorter mapping has to deal with an absent rekordbox itself.
  EXPECT_THROW(api::batch_refusal(std::make_exception_ptr(tessera::rekordbox::RekordboxUnavailable("absente"))),
               tessera::rekordbox::RekordboxUnavailable);
  EXPECT_THROW(api::write_refusal(std::make_exception_ptr(std::runtime_error("autre"))), std::runtime_error);
}

}  // namespace
