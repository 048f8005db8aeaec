// What the user reads after a French message when something fails: the system's reason,
// never a C++ class name nor the system's heads, paths and statements.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/failure.hpp"
#include "base/sqlite.hpp"

namespace {

namespace fs = std::filesystem;

// Turns a throw into a value the table can hold. The returned pointer keeps the exception alive
// after the handler ends, and is null when `f` throws nothing.
std::exception_ptr thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(FailureReason, GivesTheSystemsReasonWithoutClassHeadPathOrStatement) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string expected;
  };
  // The expected texts show what is dropped: both paths and "cannot copy file" from the copy,
  // "fsync" from the system error, the bracketed statement from the database error. For code 26
  // the message given is not used at all, and SQLite's own text for that code is expected.
  const std::vector<Case> cases{
      {"a full disk on a copy",
       thrown([] {
         throw fs::filesystem_error("cannot copy file", fs::path("/home/dj/a.db"), fs::path("/home/dj/b.db"),
                                    std::make_error_code(std::errc::no_space_on_device));
       }),
       "No space left on device"},
      {"a system error", thrown([] { throw std::system_error(std::make_error_code(std::errc::io_error), "fsync"); }),
       "Input/output error"},
      {"a database error", thrown([] { throw base::sql::Error(13, 13, "database or disk is full [INSERT INTO t]"); }),
       "database or disk is full"},
      {"a database that is none", thrown([] { throw base::sql::Error(26, 26, "cannot open /x: ..."); }),
       "file is not a database"},
      {"a message on two lines", thrown([] { throw std::runtime_error("Première ligne\nseconde"); }), "Première ligne"},
      {"an empty message", thrown([] { throw std::runtime_error(""); }), "erreur inconnue"},
      {"the innermost nested cause",
       thrown([] {
         // Throwing from inside the handler attaches the system error to "Enveloppe" as its nested
         // cause. The reason must come from the inner one, not from the wrapper.
         try {
           throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
         } catch (...) {
           std::throw_with_nested(std::runtime_error("Enveloppe"));
         }
       }),
       "No space left on device"},
      {"no memory", thrown([] { throw std::bad_alloc(); }), "mémoire insuffisante"},
      {"a fault of the program", thrown([] { throw std::out_of_range("/home/dj/index secret"); }), "erreur interne"},
      {"a library error naming its class",
       thrown([] {
         // A failed dynamic_cast to a reference throws std::bad_cast, whose message may be just
         // the class name. The cast to void only discards the unused result.
         const std::exception plain;
         (void)dynamic_cast<const std::runtime_error&>(plain);
       }),
       "erreur interne"},
      {"not a std::exception", thrown([] { throw 42; }), "erreur inconnue"},
      {"nothing", nullptr, "erreur inconnue"},
  };
  // The last case passes a null pointer, which must be answered before any rethrow:
  // std::rethrow_exception requires a non-null one.
  for (const auto& c : cases) EXPECT_EQ(base::failure::reason(c.error), c.expected) << c.name;
}

}  // namespace
