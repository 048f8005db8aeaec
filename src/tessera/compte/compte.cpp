/*
 * Signs a user in to the cloud service, keeps that session alive and sends requests on its behalf.
 * Password sign-in, a confirmed device link and a token refresh all end in garder, which stores
 * the refresh token in the secret store and keeps the access token in memory with its expiry.
 * valid_token reads that pair and renews it when needed, for verifier, appeler and jeton, which
 * hold account_lock_ around it. The token, the state and the link secret each have a small lock of
 * their own, taken inside account_lock_ or alone and released before a request is sent.
 */
#include "tessera/compte/compte.hpp"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "base/https_exchange.hpp"
#include "base/jsontext.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"

namespace tessera::compte {
namespace {

constexpr double kDefaultLifetime = 3600;
constexpr double kMargin = 60;  // the token is dropped this long before the service's end

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using base::jsontext::text_member;

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // EVP_MAX_MD_SIZE leaves room for the largest digest, so the result is cut to the 32 bytes
  // SHA-256 wrote.
  return {digest.begin(), digest.begin() + length};
}

// Keeps the "email" key in the derived state even when no address is stored: it is then null, not
// absent.
json null_or(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// etat_ starts as an empty object and not as a null pointer, because etat() dereferences it
// without a check.
Compte::Compte(CompteOptions options)
    : trousseau_(options.trousseau ? std::move(options.trousseau) : default_trousseau()),
      http_(std::move(options.http)),
      horloge_(options.horloge ? std::move(options.horloge) : std::function<double()>(wall_clock)),
      appareil_id_(options.appareil_id ? *options.appareil_id : appareil()),
      etat_(std::make_shared<const json>(json::object())) {
  if (!http_) {
    // The settings are captured once, here: a later change of the environment does not reach an
    // account that already exists.
    http_ = [settings = cloud_settings()](
                const std::string& method, const std::string& path, const std::optional<ordered_json>& body,
                const std::optional<std::string>& jeton) { return http_request(settings, method, path, body, jeton); };
  }
}

json Compte::etat() const {
  std::lock_guard guard(state_lock_);
  return *etat_;
}

void Compte::set_state(json etat) {
  // Built before the lock is taken, so readers in etat() wait only for a pointer swap.
  auto next = std::make_shared<const json>(std::move(etat));
  std::lock_guard guard(state_lock_);
  etat_ = std::move(next);
}

void Compte::garder(const json& session) {
  const std::string refresh = text_member(session, "refresh_token");
  const std::string access = text_member(session, "access_token");
  // Both tokens are required before anything is written, so an incomplete answer leaves the
  // previous session as it was.
  if (refresh.empty() || access.empty()) throw CompteErreur(std::string(kRefusedMessage));
  trousseau_->ecrire(kSessionItem, refresh);
  const json user = session.contains("user") && session["user"].is_object() ? session["user"] : json::object();
  const std::string email = text_member(user, "email");
  const std::string id = text_member(user, "id");
  // An answer without an address or id leaves the stored ones in place.
  if (!email.empty()) trousseau_->ecrire(kEmailItem, email);
  if (!id.empty()) trousseau_->ecrire(kUidItem, id);
  double lifetime = kDefaultLifetime;
  const auto expires = session.find("expires_in");
  if (expires != session.end() && expires->is_number()) {
    const double seconds = std::trunc(expires->get<double>());
    // A missing, non-numeric or zero expires_in keeps the default hour; other numbers lose their
    // fraction, 3600.9 giving 3600.
    if (expires->get<double>() != 0) lifetime = seconds;
  }
  std::lock_guard guard(token_lock_);
  jeton_ = access;
  // With the clock at 1000 and a lifetime of 3600, the token serves until 4540. A lifetime of 60
  // or less makes the next valid_token refresh at once.
  token_expiry_ = horloge_() + lifetime - kMargin;
}

// Answers from memory while the token lasts, else trades the stored refresh token for a new
// session. account_lock_ must be held by the caller: without it, two threads could send the same
// refresh token at once.
std::optional<std::string> Compte::valid_token() {
  {
    std::lock_guard guard(token_lock_);
    if (jeton_ && !jeton_->empty() && horloge_() < token_expiry_) return jeton_;
  }
  const std::optional<std::string> refresh = trousseau_->lire(kSessionItem);
  // No stored refresh token is what signed out means here: nothing is sent and no error is raised.
  if (!refresh || refresh->empty()) return std::nullopt;
  json session;
  try {
    session = http_("POST", "/auth/v1/token?grant_type=refresh_token", ordered_json{{"refresh_token", *refresh}},
                    std::nullopt);
  } catch (const HorsLigne&) {
    // Being unreachable says nothing about the session, so it must stay distinct from a refusal.
    throw;
  } catch (const CompteErreur& e) {
    // A refused refresh token is a finished session whatever words the service used:
    // reporting it as a wrong code would keep the user signed in on a dead session.
    if (e.http_status && (*e.http_status == 400 || *e.http_status == 401 || *e.http_status == 403)) {
      CompteErreur expired{std::string(kSessionMessage)};
      expired.http_status = e.http_status;
      expired.pg_code = e.pg_code;
      throw expired;
    }
    throw;
  }
  garder(session);
  // garder has released the lock, so the token is read again under it; a sign-out in between
  // yields none.
  std::lock_guard guard(token_lock_);
  return jeton_;
}

json Compte::derive_locked() {
  // Read only when a state needs it, after valid_token, since a refresh may have just stored a new
  // address.
  const auto email = [&] { return null_or(trousseau_->lire(kEmailItem)); };
  try {
    if (!valid_token()) return json{{"connecte", false}};
    return json{{"connecte", true}, {"email", email()}, {"hors_ligne", false}};
  } catch (const HorsLigne&) {
    return json{{"connecte", true}, {"email", email()}, {"hors_ligne", true}};
  } catch (const CompteErreur& e) {
    const std::string message = e.what();
    // The text decides here, not the status: rewording kSessionMessage without this phrase would
    // turn an ended session into the offline state below instead of a sign-out.
    if (message.find("Session expirée") != std::string::npos) {
      deconnecter();
      return json{{"connecte", false}, {"erreur", message}};
    }
    return json{{"connecte", true}, {"email", email()}, {"hors_ligne", true}, {"erreur", message}};
  }
}

json Compte::verifier() {
  std::lock_guard guard(account_lock_);
  json etat = derive_locked();
  set_state(etat);
  return etat;
}

json Compte::connecter_mot_de_passe(const std::string& email, const std::string& mot_de_passe) {
  const std::string address = base::text::lower(base::text::strip(email));
  // Checked locally, so an obviously incomplete form costs no request.
  if (address.find('@') == std::string::npos || mot_de_passe.empty()) {
    throw CompteErreur(std::string(kCredentialsMessage));
  }
  json session;
  try {
    session = http_("POST", "/auth/v1/token?grant_type=password",
                    ordered_json{{"email", address}, {"password", mot_de_passe}}, std::nullopt);
  } catch (const HorsLigne&) {
    throw;
  } catch (const CompteErreur& e) {
    // Sent elsewhere, the password never went there: the server was not reached safely, it
    // did not refuse it. So for every redirect status, followed or not.
    if (e.refused_redirect) {
      throw CompteErreur(std::string(kUnsafeServerMessage) + base::https::refused_redirect_text(*e.refused_redirect) +
                         ".");
    }
    if (e.http_status && std::set<int>{301, 302, 303, 307, 308}.contains(*e.http_status)) {
      throw CompteErreur(std::string(kUnsafeServerMessage) + "redirection refusée (statut " +
                         std::to_string(*e.http_status) + ").");
    }
    throw CompteErreur(std::string(kWrongPasswordMessage));
  }
  garder(session);
  // The token garder just kept normally answers valid_token, so deriving the state needs no second
  // exchange.
  return verifier();
}

Compte::Link Compte::lier_debut() {
  const std::vector<std::uint8_t> raw = base::secure_random::bytes(32);
  const std::string secret = base::secure_random::base64_urlsafe(raw);
  // The hash covers the 32 raw bytes, not their base64 text; whoever checks the secret against the
  // challenge must decode it first.
  const std::string challenge = base::secure_random::base64_urlsafe(sha256(raw));
  std::string alnum;
  for (char c : challenge) {
    // A challenge beginning "ab-Cd_3fGh" gives the code "ABCD-3FGH": dashes and underscores are
    // dropped, the rest upper-cased.
    if (c != '-' && c != '_') alnum += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  {
    std::lock_guard guard(link_lock_);
    link_secret_ = secret;
  }
  return Link{challenge, alnum.substr(0, 4) + "-" + alnum.substr(4, 4)};
}

std::optional<json> Compte::lier_suite() {
  std::optional<std::string> secret;
  {
    std::lock_guard guard(link_lock_);
    // Copied so that the poll runs without the lock and a new lier_debut need not wait for it.
    secret = link_secret_;
  }
  if (!secret) throw CompteErreur(std::string(kStartAgainMessage));
  json answer = http_("POST", "/functions/v1/lier-mac", ordered_json{{"secret", *secret}}, std::nullopt);
  if (answer.is_null()) answer = json::object();
  const std::string token_hash = text_member(answer, "token_hash");
  if (token_hash.empty()) return std::nullopt;
  {
    // Exchanged once only: a second poll racing this one finds no secret.
    std::lock_guard guard(link_lock_);
    // The comparison also catches a lier_debut that replaced the secret during the request: the
    // old answer must not consume the new link.
    if (link_secret_ != secret) throw CompteErreur(std::string(kStartAgainMessage));
    link_secret_.reset();
  }
  // The secret is already gone, so a failure from here on means starting again with lier_debut.
  const json session =
      http_("POST", "/auth/v1/verify", ordered_json{{"type", "magiclink"}, {"token_hash", token_hash}}, std::nullopt);
  garder(session);
  return verifier();
}

// derive_locked calls this with account_lock_ held, so taking that lock here would deadlock:
// std::mutex is not recursive.
void Compte::deconnecter() noexcept {
  trousseau_->remove(kSessionItem);
  trousseau_->remove(kEmailItem);
  trousseau_->remove(kUidItem);
  {
    std::lock_guard guard(token_lock_);
    jeton_.reset();
    token_expiry_ = 0;
  }
  try {
    // Building the empty state can throw on allocation, and an exception leaving a noexcept
    // function would end the process.
    set_state(json::object());
  } catch (...) {
  }
}

json Compte::appeler(const std::string& method, const std::string& path, const std::optional<ordered_json>& body) {
  std::optional<std::string> token;
  {
    std::lock_guard guard(account_lock_);
    // Only obtaining the token is serialized; the request below runs after the lock is released,
    // so slow calls do not block one another.
    token = valid_token();
  }
  if (!token) throw CompteErreur(std::string(kSignInMessage));
  try {
    return http_(method, path, body, token);
  } catch (const HorsLigne&) {
    throw;
  } catch (const CompteErreur& e) {
    // A token the service no longer takes is an ended session, not a wrong code.
    if (e.http_status && *e.http_status == 401) {
      CompteErreur expired{std::string(kSessionMessage)};
      expired.http_status = e.http_status;
      expired.pg_code = e.pg_code;
      throw expired;
    }
    throw;
  }
}

json Compte::appeler(const std::string& method, const std::string& path) { return appeler(method, path, std::nullopt); }

std::optional<std::string> Compte::jeton() {
  std::lock_guard guard(account_lock_);
  return valid_token();
}

std::optional<std::string> Compte::uid() const { return trousseau_->lire(kUidItem); }

std::shared_ptr<Compte> COMPTE() {
  // C++ guarantees a single initialization of a local static even when several threads arrive
  // together; the environment and the device identifier are read at that moment.
  static const std::shared_ptr<Compte> instance = std::make_shared<Compte>();
  return instance;
}

}  // namespace tessera::compte
