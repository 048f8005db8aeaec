#include "base/failure.hpp"

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/sqlite.hpp"

namespace base::failure {
namespace {

constexpr const char* kUnknown = "erreur inconnue";
constexpr int kSqliteFull = 13;  // SQLITE_FULL, the primary code under its extended ones

// The first line only: a reason follows a sentence and ends it.
std::string one_line(std::string text) {
  if (const auto end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? std::string(kUnknown) : text;
}

std::string own_reason(const std::exception& error) {
  if (const auto* database = dynamic_cast<const base::sql::Error*>(&error)) return one_line(base::sql::error_text(database->code));
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return one_line(system->code().message());
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "mémoire insuffisante";
  // A fault of the program: its text (an index, a path) tells the user nothing.
  if (dynamic_cast<const std::logic_error*>(&error) != nullptr) return "erreur interne";
  std::string text = one_line(error.what());
  // The library's own failures (bad_cast, bad_optional_access...) say only their class.
  if (text.starts_with("std::")) return "erreur interne";
  return text;
}

}  // namespace

std::string reason(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    return reason(inner);
  } catch (...) {
    return kUnknown;
  }
  return own_reason(error);
}

bool out_of_space(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    if (system->code() == std::errc::no_space_on_device) return true;
    if (system->code().category() == std::generic_category() && system->code().value() == EDQUOT) return true;
    if (system->code().category() == std::system_category() && system->code().value() == EDQUOT) return true;
  }
  if (const auto* database = dynamic_cast<const base::sql::Error*>(&error)) {
    if ((database->code & 0xFF) == kSqliteFull) return true;
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    return out_of_space(inner);
  } catch (...) {
  }
  return false;
}

std::string reason(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return reason(e);
  } catch (...) {
  }
  return kUnknown;
}

}  // namespace base::failure
