/*
 * Answers the account, library-choice, restart and update routes by turning each request into a
 * call on the objects held in a CompteWorld. compte_bp fills the empty members first, then builds
 * one Shared that the handlers hold together, since the account state is constructed from the
 * filled world. The state route and the successful sign-in and sign-out paths end in state_answer,
 * which joins the account's state to the facts about the library. The password, link follow-up and
 * restart handlers catch the service's own refusal and turn it into an error status.
 */
#include "api/compte_api.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "base/fsutil.hpp"
#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "services/account_state.hpp"
#include "tessera/maj/maj.hpp"
#include "tessera/maj/redemarrage.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {
namespace {

namespace compte = tessera::compte;
using json = nlohmann::json;

inline constexpr std::string_view kChooseDatabaseMessage = "Choisis le fichier master.db de rekordbox.";

// Seconds since the system clock's epoch with their fraction, so 1500 ms gives 1.5. The system
// clock can be set back, so two readings need not increase.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The request's JSON body as an object: a body sent with a Content-Type that is not JSON is
// refused with 415, as on every JSON route; absent, unparseable or falsy bodies count as {}.
json request_body(const web::Request& req) {
  // Must come before the test below, which would otherwise turn a body of the wrong type into an
  // empty object instead of a refusal.
  req.refuse_other_than_json();
  if (!base::jsontext::is_json_content_type(req.header("Content-Type"))) return json::object();
  // The false asks for a discarded value instead of an exception on bad text; the next line turns
  // that, and a list or bare value, into {}.
  json body = base::jsontext::parse<json>(req.body, false);
  if (body.is_discarded() || !body.is_object()) return json::object();
  return body;
}

using base::jsontext::truthy;

// A member's text form: absent or falsy gives "", a number its decimal text.
std::string member_text(const json& body, const char* name) {
  // The order of the tests matters: falsy values leave first, so the boolean met below can only be
  // true. For example 0 and false give "", 12 gives "12", and a non-empty list gives its JSON
  // text.
  const auto found = body.find(name);
  if (found == body.end() || !truthy(*found)) return {};
  if (found->is_string()) return found->get<std::string>();
  if (found->is_boolean()) return "True";
  if (found->is_number_float()) return base::jsontext::float_repr(found->get<double>());
  return found->dump();
}

struct Shared {
  // The account is built from the world's members, so world must stay declared before account, and
  // compte and clock must already be filled.
  explicit Shared(CompteWorld w) : world(std::move(w)), account(world.compte, world.clock) {}

  CompteWorld world;
  services::AccountState account;

  // The path is asked for once, so that "chemin", "trouve" and the message speak of the same
  // database. "message" is present only when the file is not found.
  json rekordbox() const {
    const std::filesystem::path db = world.rekordbox_db();
    const bool found = base::fsutil::is_file(db);
    // The places this platform's search looks at, and, without a library, what is true
    // and what to do: the same text as every route that needs the library.
    json lieux = json::array();
    for (const auto& place : world.lieux()) lieux.push_back(place.string());
    json out{{"chemin", db.string()}, {"trouve", found}, {"lieux", std::move(lieux)}};
    if (!found) out["message"] = world.absente(db);
    return out;
  }

  // Takes the account's answer and adds the "rekordbox" member, so the page gets both from one
  // request. The library is looked at anew on each call; force concerns the account only.
  web::Response state_answer(bool force) {
    json answer = account.current(force);
    answer["rekordbox"] = rekordbox();
    return web::Response::json(answer);
  }
};

// Replaces only the members left empty, so a caller can supply some and keep the program's own for
// the rest. The functions set here are evaluated at each call, while the two paths are resolved
// once, now.
void fill_defaults(CompteWorld& w) {
  if (!w.compte) w.compte = compte::COMPTE();
  if (!w.maj) w.maj = tessera::maj::MAJ();
  if (!w.clock) w.clock = wall_clock;
  // With several libraries found and none chosen, no library is in use: the default place
  // the program falls back on names no file, and on Linux it is not even where rekordbox lives.
  if (!w.rekordbox_db) {
    w.rekordbox_db = [] {
      const auto& location = tessera::rekordbox::LOCATION();
      return location.basis == tessera::rekordbox::Basis::kSeveral ? std::filesystem::path() : location.database;
    };
  }
  if (!w.bases) w.bases = [] { return tessera::rekordbox::chercher_bases(); };
  if (!w.lieux) w.lieux = [] { return tessera::rekordbox::search_places(); };
  if (!w.absente) {
    // The empty path is what the default rekordbox_db gives when several libraries were found, so
    // its text comes from the location, not from a file name.
    w.absente = [](const std::filesystem::path& db) {
      return db.empty() ? tessera::rekordbox::missing_library_text(tessera::rekordbox::LOCATION())
                        : tessera::rekordbox::missing_library_text(db);
    };
  }
  if (w.choice_file.empty()) w.choice_file = tessera::rekordbox::CHEMIN_CHOISI();
  if (w.dossier_journaux.empty()) w.dossier_journaux = tessera::rbwrite::journal_dir(tessera::rbwrite::BACKUP_DIR());
  if (!w.relancer) w.relancer = [] { tessera::maj::relancer(); };
}

// "~" at the head is the home folder; the result is absolute, so that the reader,
// which takes only an absolute stored path, uses what the user chose.
std::filesystem::path chosen_path(const std::string& text) {
  // Only "~" alone or followed by "/" is expanded. A text such as "~x/master.db" stays a relative
  // path and is then made absolute against the current directory.
  std::filesystem::path p;
  if (text == "~") {
    p = base::paths::home();
  } else if (text.rfind("~/", 0) == 0) {
    p = base::paths::home() / text.substr(2);
  } else {
    p = text;
  }
  // An empty path is returned before it is made absolute; choisir_base then refuses it, as it has
  // no file name.
  if (p.empty()) return p;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(p, ec);
  // When the path cannot be made absolute it is kept as typed. Otherwise "." and ".." are folded
  // by text alone: "/a/../b/master.db" becomes "/b/master.db".
  return ec ? p : absolute.lexically_normal();
}

}  // namespace

namespace {

web::Response etat(Shared& shared, web::Request& req) {
  // Only the exact text "1" forces; an absent argument or "true" compares unequal.
  return shared.state_answer(req.arg("verifier") == std::optional<std::string>("1"));
}

web::Response mot_de_passe(Shared& shared, web::Request& req) {
  const json body = request_body(req);
  try {
    shared.world.compte->connecter_mot_de_passe(member_text(body, "email"), member_text(body, "mdp"));
  } catch (const compte::CompteErreur& e) {
    return web::Response::error(400, e.what());
  }
  // Reached only after a successful sign-in, as a refusal has returned above; the answer then need
  // not force.
  shared.account.derived_now();
  return shared.state_answer(false);
}

web::Response lier_debut(Shared& shared, web::Request&) {
  const compte::Compte::Link link = shared.world.compte->lier_debut();
  return web::Response::json(json{{"defi", link.challenge}, {"code", link.code}});
}

web::Response lier_suite(Shared& shared, web::Request&) {
  // Three outcomes: a refusal gives 400, no value means the link is still pending and the page
  // gets "attente", and a value means it is done. The value itself is not sent; the answer is
  // rebuilt by state_answer.
  std::optional<json> etat;
  try {
    etat = shared.world.compte->lier_suite();
  } catch (const compte::CompteErreur& e) {
    return web::Response::error(400, e.what());
  }
  if (!etat) return web::Response::json(json{{"attente", true}});
  shared.account.derived_now();
  return shared.state_answer(false);
}

web::Response deconnexion(Shared& shared, web::Request&) {
  shared.world.compte->deconnecter();
  return shared.state_answer(false);
}

web::Response bases(Shared& shared, web::Request&) {
  json found = json::array();
  for (const auto& p : shared.world.bases()) found.push_back(p.string());
  // Starts from the same facts as the state route and adds the databases found, so the page can
  // show the one in use beside the choices.
  json answer = shared.rekordbox();
  answer["bases"] = found;
  return web::Response::json(answer);
}

web::Response choisir_base(Shared& shared, web::Request& req) {
  const std::filesystem::path chemin = chosen_path(member_text(request_body(req), "chemin"));
  // The name is compared exactly and the file must exist, so nothing is stored for a folder or a
  // path typed wrongly.
  if (chemin.filename() != "master.db" || !base::fsutil::is_file(chemin)) {
    return web::Response::error(400, kChooseDatabaseMessage);
  }
  // The folder may not exist before the first choice, and the write below needs it.
  std::filesystem::create_directories(shared.world.choice_file.parent_path());
  base::fsutil::write_atomically(shared.world.choice_file, chemin.string());
  // The choice is only written to a file here; "redemarrer" tells the page that a restart is
  // needed for it to take effect.
  return web::Response::json(json{{"redemarrer", true}});
}

web::Response redemarrer(Shared& shared, web::Request&) {
  try {
    // The journal folder is handed over with the delay and the restart function; a WriteRefused
    // from this call becomes a 409, and nothing else is caught.
    tessera::maj::restart_later(shared.world.dossier_journaux, shared.world.relaunch_delay, shared.world.relancer);
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return web::Response::error(409, e.what());
  }
  return web::Response::json(json{{"redemarrage", true}});
}

web::Response maj_etat(Shared& shared, web::Request&) { return web::Response::json(shared.world.maj->public_state()); }

web::Response maj_verifier(Shared& shared, web::Request&) {
  return web::Response::json(shared.world.maj->verifier_en_fond());
}

web::Response maj_installer(Shared& shared, web::Request&) {
  return web::Response::json(shared.world.maj->installer());
}

}  // namespace

web::RouteGroup compte_bp(CompteWorld world) {
  fill_defaults(world);
  // Built after fill_defaults, and captured by value in each route, so the state lives as long as
  // a route still holds it.
  auto shared = std::make_shared<Shared>(std::move(world));
  web::RouteGroup group("compte", "/api/compte");
  group.get("", "etat", [shared](web::Request& req) { return etat(*shared, req); });
  group.post("/motdepasse", "mot_de_passe", [shared](web::Request& req) { return mot_de_passe(*shared, req); });
  group.post("/lier", "lier_debut", [shared](web::Request& req) { return lier_debut(*shared, req); });
  group.get("/lier", "lier_suite", [shared](web::Request& req) { return lier_suite(*shared, req); });
  group.post("/deconnexion", "deconnexion", [shared](web::Request& req) { return deconnexion(*shared, req); });
  group.get("/rekordbox", "bases", [shared](web::Request& req) { return bases(*shared, req); });
  group.post("/rekordbox", "choisir_base", [shared](web::Request& req) { return choisir_base(*shared, req); });
  group.post("/redemarrer", "redemarrer", [shared](web::Request& req) { return redemarrer(*shared, req); });
  group.get("/maj", "maj_etat", [shared](web::Request& req) { return maj_etat(*shared, req); });
  group.post("/maj/verifier", "maj_verifier", [shared](web::Request& req) { return maj_verifier(*shared, req); });
  group.post("/maj/installer", "maj_installer", [shared](web::Request& req) { return maj_installer(*shared, req); });
  return group;
}

}  // namespace api
