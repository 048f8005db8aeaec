/*
 * Assembles the web application and puts a guard before its handlers. The constructor loads the
 * settings, makes the shared state, mounts the route groups on it, then installs the guard and the
 * error answers and adds its own routes. The home page hands out the cookie that garder later asks
 * for, so it has to be loaded before the API answers. Until activer_garde has drawn a token, host,
 * origin and cookie go unchecked and only the edition's reserved routes are refused.
 */
#include "app/app.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/route_groups.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/core/edition.hpp"
#include "base/env.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "base/secure_random.hpp"
#include "services/filing_settings.hpp"
#include "services/own_writes.hpp"

namespace app {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Both texts are compared in full whatever their first difference, so the time taken
// tells nothing about the token.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Rethrowing is how a std::exception_ptr is read; catching by reference lets typeid give the
// thrown type rather than std::exception.
std::string type_name(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "exception inconnue";
  }
}

// A page served by any other program on this machine gets the cookie too (a site is
// its host, whatever the port) and may send these without asking first: a form, or a
// fetch with a text/plain body. Its browser says where it comes from in Origin.
bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// No Origin (a program rather than a page) counts as ours; every Origin given must be
// the address the window loads.
bool from_own_origin(const web::Request& request) {
  // The comparison is exact, scheme and port included, so a page loaded through the name localhost
  // is refused here although is_local_host accepts that name.
  const std::string own = "http://127.0.0.1:" + std::to_string(request.local_port);
  const auto [first, last] = request.headers.equal_range("Origin");
  return std::all_of(first, last, [&](const auto& header) { return header.second == own; });
}

void replace_first(std::string& page, std::string_view from, std::string_view to) {
  const auto at = page.find(from);
  if (at != std::string::npos) page.replace(at, from.size(), to);
}

}  // namespace

std::string rebrand_publique(std::string page) {
  // Each search text must match the page's markup to the letter. One that is not found leaves the
  // page as it is, without an error, so a change to that markup has to be repeated here.
  replace_first(page, "<body>", "<body data-edition=\"publique\">");
  replace_first(page, "<span class=\"brand-name\">Mira Bel</span>", "");
  replace_first(page,
                "<img class=\"brand-logo\" src=\"/static/brand/logo-white.png\" alt=\"Tindercastle\" width=\"960\" "
                "height=\"330\">",
                "<img class=\"brand-logo\" src=\"/static/brand/quillmarsh-logo.svg\" alt=\"Quillmarsh\">");
  replace_first(page, "<title>Mira Bel (By Tindercastle)</title>", "<title>Quillmarsh</title>");
  replace_first(page, "href=\"/static/favicon.svg\"", "href=\"/static/brand/quillmarsh-icone.svg\"");
  return page;
}

bool is_local_host(std::string_view host) {
  // "localhost:5000" is cut to "localhost" and accepted; "localhost.example:5000" keeps its longer
  // name and is refused, since the whole name must match.
  const auto colon = host.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  return name == "localhost" || name == "127.0.0.1";
}

// Members are initialised in declaration order, so edition_ must stay declared before publique_
// and root_ before static_, which are computed from them.
WebApp::WebApp(Options options)
    : edition_(options.edition.empty() ? tessera::edition::EDITION() : options.edition),
      publique_(edition_ == tessera::edition::kPublicEdition),
      root_(options.root.empty() ? base::paths::app_root() : options.root),
      static_(root_ / "static") {
  // The settings beside the code come last: the real environment and the user's file,
  // loaded by the start-up before, always win.
  base::env::load_env_file(root_ / ".env");
  // Made after the settings file is loaded, since an empty database path stands for REKORDBOX_DB.
  services::StateOptions state;
  state.database = std::move(options.database);
  state.mix = std::move(options.mix);
  state_ = std::make_shared<services::AppState>(std::move(state));
  reprise_a_faire_ = options.reprise_a_faire ? std::move(options.reprise_a_faire)
                                             : [manager = state_->manager()] { return manager->reprise_a_faire(); };

  app_ = std::make_unique<web::Application>("app", static_);
  // Made before the groups are mounted, because they receive it. The account's uid is passed as a
  // callback rather than as a value read here.
  recettes_ = std::make_shared<tessera::recettes::Previews>(
      options.recettes ? std::move(*options.recettes)
                       : tessera::recettes::real_world(state_->database(), tessera::rbwrite::BACKUP_DIR(), publique_,
                                                       [] { return tessera::compte::COMPTE()->uid(); },
                                                       services::noting_own_writes(tessera::rbbatch::World{},
                                                                                   state_->collection())));
  for (const auto& group : mounted_groups(publique_, GroupStates{state_, recettes_, static_, options.relancer})) {
    app_->mount(group);
  }

  // These callbacks hold this, so the WebApp must stay in place for as long as the application
  // serves requests.
  app_->before_request([this](web::Request& req) { return garder(req); });
  app_->on_http_error([this](web::Request& req, const web::HttpError& e) { return erreur_http(req, e); });
  app_->on_exception([this](web::Request& req, std::exception_ptr e) { return erreur_imprevue(req, e); });

  // A reference, so the members filled in below travel with options.rangement when it is moved
  // into the cleaner's state.
  services::CleanerWorld& rangement = options.rangement;
  if (!rangement.current_library) {
    rangement.current_library = [collection = state_->collection()] { return collection->library(); };
  }
  if (!rangement.opinion) {
    // The rekordbox group's opinion, whose accepted answers the judge route gives back.
    rangement.opinion = filing_opinion(state_);
  }
  if (!rangement.filing_folder) rangement.filing_folder = services::filing_folder;
  if (!rangement.rekordbox_knows) rangement.rekordbox_knows = services::rekordbox_knows;
  cleaner_ = std::make_unique<services::CleanerState>(
      options.cleaner_journal.empty() ? base::paths::app_support_dir() / tessera::tagfiles::JOURNAL_NAME
                                      : options.cleaner_journal,
      std::move(options.rangement));

  app_->route("/", {"GET"}, "home", [this](web::Request& req) { return home(req); });
  app_->route("/favicon.ico", {"GET"}, "favicon",
              [](web::Request&) { return web::Response::text("", "image/x-icon"); });
  register_mix_routes(*app_, state_->mix());
  register_cleaner_routes(*app_, *cleaner_);
}

WebApp::~WebApp() = default;

MixState& WebApp::mix() { return state_->mix(); }

std::string WebApp::activer_garde() {
  auto token = base::secure_random::token_urlsafe(32);
  // Published as a new constant string: a request that has already loaded the earlier token can go
  // on reading it, while later requests with the old cookie are refused until the home page sets
  // the new one.
  jeton_.store(std::make_shared<const std::string>(token));
  return token;
}

std::string WebApp::jeton() const {
  auto token = jeton_.load();
  return token ? *token : std::string();
}

std::optional<web::Response> WebApp::garder(web::Request& request) const {
  // Tested before the token, so that the edition's limits hold even when no token has been drawn.
  if (publique_ && !request.endpoint.empty() && tessera::edition::RESERVEES().count(request.endpoint))
    return web::Response::error(404, kMessageReserve);
  // Loaded once, so that the tests below see one token even if activer_garde replaces it
  // meanwhile.
  const auto token = jeton_.load();
  if (!token || token->empty()) return std::nullopt;
  if (!is_local_host(request.header("Host"))) web::abort(403);
  if (changes_state(request.method) && !from_own_origin(request)) web::abort(403);
  // Reached without the cookie, since the home page is what sets it; the host and origin tests
  // above have already applied to these endpoints.
  if (request.endpoint == "home" || request.endpoint == "favicon" || request.endpoint == "static") return std::nullopt;
  if (!same_secret(request.cookie(GARDE_COOKIE).value_or(""), *token)) web::abort(403);
  return std::nullopt;
}

web::Response WebApp::erreur_http(web::Request& request, const web::HttpError& error) const {
  if (!starts_with(request.path, "/api/")) return web::html_error_page(error);
  std::string message;
  // The first text that applies wins: the fixed refusal for 403 and 405, whatever description the
  // error carries, then the error's own description, then the status's standard one, and last its
  // reason phrase.
  if (error.status == 403 || error.status == 405) {
    message = kRefusedMessage;
  } else if (!error.description.empty()) {
    message = error.description;
  } else if (!web::standard_description(error.status).empty()) {
    message = web::standard_description(error.status);
  } else {
    message = web::reason_phrase(error.status);
  }
  return web::Response::error(error.status, message);
}

web::Response WebApp::erreur_imprevue(web::Request& request, std::exception_ptr error) const {
  // The error's type and text go to the log alone; the client gets a fixed message.
  base::logging::get("app")->error("{} {}\n{}", request.method, request.path, type_name(error));
  return web::Response::error(500, kUnexpectedMessage);
}

web::Response WebApp::home(web::Request&) const {
  // Asked at each load, and the file is read each time, so the resume page gives way to the normal
  // one as soon as no interrupted write is reported.
  const auto page_file = static_ / (reprise_a_faire_() ? "reprise.html" : "index.html");
  std::string page = base::fsutil::read_file(page_file);
  if (publique_) page = rebrand_publique(std::move(page));
  auto answer = web::Response::text(std::move(page), "text/html; charset=utf-8");
  // jeton() gives a copy, so the token tested is the one set; with none drawn, the page goes out
  // without a cookie.
  if (auto token = jeton(); !token.empty()) answer.set_cookie(GARDE_COOKIE, token);
  return answer;
}

std::unique_ptr<WebApp> build_app(Options options) { return std::make_unique<WebApp>(std::move(options)); }

}  // namespace app
