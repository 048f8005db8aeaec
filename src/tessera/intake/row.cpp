/*
 * Names an exception by its dynamic class, demangled and cut after the last "::", so that
 * std::runtime_error gives "runtime_error"; if demangling fails, the raw type name is used.
 */
#include "tessera/intake/row.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace tessera::intake {

std::string kind_of(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : mangled;
  // The demangler allocates its result with malloc, so it is freed here, after the copy into
  // `name`; freeing null does nothing.
  std::free(readable);
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

}  // namespace tessera::intake
