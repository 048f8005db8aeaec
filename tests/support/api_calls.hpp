// What the route tests share: a request handed straight to an application's handler, as
// the server hands it over, and a playlist's order read back from the test library.
// Callers: the tests of api/ and app/.
// Thread-safety: as the application and the database passed in.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"
#include "http/web.hpp"

namespace testing_support {

// Answers one request. "path?query" is split into the path and its parameters ("name=value"
// pairs joined by "&", taken as they stand). `body` goes with Content-Type `type`; without a
// type, "application/json" when there is a body and none otherwise; an empty type sends none.
inline web::Response call(const web::Application& app, const std::string& method, const std::string& path,
                          const std::string& body = "", const std::optional<std::string>& type = std::nullopt) {
  web::Request req;
  req.method = method;
  const auto query = path.find('?');
  req.path = path.substr(0, query);
  if (query != std::string::npos) {
    std::string rest = path.substr(query + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      req.args.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
  }
  req.body = body;
  const std::string content_type = type ? *type : (body.empty() ? "" : "application/json");
  if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
  return app.handle(req);
}

// call's status and body read as JSON (a discarded value when the body is not JSON).
inline std::pair<int, nlohmann::json> call_json(const web::Application& app, const std::string& method,
                                                const std::string& path, const std::string& body = "",
                                                const std::optional<std::string>& type = std::nullopt) {
  const web::Response r = call(app, method, path, body, type);
  return {r.status, nlohmann::json::parse(r.body, nullptr, false)};
}

// The ContentIDs of the live entries of playlist `playlist` in `db`, in their order.
inline std::vector<std::string> entries_of(base::sql::Database db, const std::string& playlist) {
  std::vector<std::string> out;
  for (const auto& row : db.query("SELECT ContentID FROM djmdSongPlaylist WHERE PlaylistID = ? AND "
                                  "rb_local_deleted = 0 ORDER BY TrackNo",
                                  {base::sql::Value(playlist)})) {
    out.push_back(std::get<std::string>(row[0]));
  }
  return out;
}

}  // namespace testing_support
