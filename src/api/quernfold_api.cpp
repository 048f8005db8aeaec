#include "api/quernfold_api.hpp"

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "tessera/analysis/mik.hpp"
#include "tessera/quernfold_export/quernfold_export.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "services/collection.hpp"

namespace api {

namespace {

// `_sound_cache`: the rekordbox web API's cache file, looked up at each call; none when it
// cannot be obtained.
std::optional<std::filesystem::path> program_sound_cache() {
  try {
    return services::SOUND_CACHE();
  } catch (...) {
    return std::nullopt;
  }
}

// The export as a file download; an unavailable library answers 503.
web::Response export_document(const QuernfoldWorld& w, web::Request&) {
  namespace qf = tessera::quernfold_export;
  try {
    const auto document = qf::export_library(w.database ? w.database() : tessera::rekordbox::REKORDBOX_DB(),
                                             w.mik_database ? w.mik_database() : tessera::mik::MIK_DB(),
                                             w.sound_cache ? w.sound_cache() : program_sound_cache());
    auto answer = web::Response::text(qf::document_text(document), "application/json");
    answer.set_header("Content-Disposition", std::string("attachment; filename=").append(qf::kFileName));
    return answer;
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable_answer(e);
  }
}

}  // namespace

web::RouteGroup quernfold_bp(QuernfoldWorld world) {
  auto w = std::make_shared<QuernfoldWorld>(std::move(world));
  web::RouteGroup group("quernfold", "/api/quernfold");
  group.get("/export", "export", [w](web::Request& req) { return export_document(*w, req); });
  return group;
}

}  // namespace api
