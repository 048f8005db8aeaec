// Web addresses taken apart as a standard parser reads them, for the checks that decide
// whether an address may be opened (the bridge's link openers, the catalogue panel).
// Thread-safety: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace base::urls {

// The scheme in lower case (empty when the text has none) and the host name in lower case
// (empty when there is none; an IPv6 literal without its brackets).
struct UrlParts {
  std::string scheme;
  std::string host;
};
UrlParts parse_url(std::string_view url);

}  // namespace base::urls
