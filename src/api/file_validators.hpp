// The validators of a local file served to the page's audio player: its entity tag and
// its Last-Modified date, so that a replay of an unchanged file answers 304.
// Callers: the studio's and the intake's audio routes. Any thread; never throws.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace api {

// An entity tag of the file's identity, size and modification time.
std::string entity_tag(const struct stat& st);

// `t` as an HTTP date ("Thu, 01 Jan 1970 00:00:00 GMT").
std::string http_date(std::time_t t);

}  // namespace api
