/*
 * Turns a captured exception into one warning on a named logger, whatever its type.
 */
#include "services/kept_answer.hpp"

#include <stdexcept>

#include "base/logging.hpp"

namespace services {

std::function<void(std::exception_ptr failure)> logged_failure(const char* logger, const char* what) {
  return [logger, what](std::exception_ptr failure) {
    try {
      // An exception_ptr cannot be read directly, so it is rethrown; it must not be null.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      base::logging::get(logger)->warn("{} : {}", what, e.what());
    } catch (...) {
      base::logging::get(logger)->warn("{}.", what);
    }
  };
}

}  // namespace services
