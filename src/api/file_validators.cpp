/*
 * Turns a file's stat record into the quoted tag and the GMT date that a browser sends back to ask
 * whether its copy still holds.
 */
#include "api/file_validators.hpp"

namespace api {

std::string entity_tag(const struct stat& st) {
  return "\"" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) +
         std::to_string(st.st_mtim.tv_nsec) + "\"";
}

std::string http_date(std::time_t t) {
  char out[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

}  // namespace api
