// compte (cloud account): the user's sign-in to the product's cloud service and what
// keeps it alive: password sign-in, linking this computer through the product's web
// site, the refresh token kept in the secret store across launches, the short-lived
// access token renewed when it runs out, sign-out, the derived account state, and the
// authenticated call of every cloud feature.
// Callers: the account routes (api/compte_api), the cloud features, the correction
// recipes (their account's "uid").
// Thread-safety: any thread. The account lock is held only while a valid access token is
// obtained (a refresh included) and while the state is derived; requests themselves run
// outside it, in parallel. The state is replaced whole, never edited in place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessera/compte/compte_http.hpp"
#include "tessera/compte/trousseau.hpp"

namespace tessera::compte {

inline constexpr std::string_view kSignInMessage = "Connecte-toi à ton compte Quillmarsh.";
inline constexpr std::string_view kCredentialsMessage = "Entre ton adresse mail et ton mot de passe.";
inline constexpr std::string_view kWrongPasswordMessage =
    "Adresse ou mot de passe incorrect. Compte créé avec Google ou Apple ? Utilise « Continuer avec mon compte "
    "Quillmarsh ».";
inline constexpr std::string_view kRefusedMessage = "Connexion refusée par le serveur.";
// The beginning of what the sign-in says when the service sent it to another address: the
// refused redirect's words (base::https::refused_redirect_text, or the redirect's status
// when it named no address) and a final stop follow.
inline constexpr std::string_view kUnsafeServerMessage = "Impossible de joindre le serveur Quillmarsh en toute sécurité : ";
inline constexpr std::string_view kStartAgainMessage = "Recommence la connexion depuis l'app.";

// The longest time the account routes answer a derived state before deriving it again.
inline constexpr double VERIFIER_TOUTES_LES = 21600;

// Items of the secret store.
inline constexpr std::string_view kSessionItem = "session";
inline constexpr std::string_view kEmailItem = "email";
inline constexpr std::string_view kUidItem = "uid";

struct CompteOptions {
  std::shared_ptr<Trousseau> trousseau;    // empty: default_trousseau()
  Transport http;                          // empty: http_request with cloud_settings()
  std::function<double()> horloge;         // empty: the wall clock, seconds since the epoch
  std::optional<std::string> appareil_id;  // empty: appareil()
};

class Compte {
 public:
  explicit Compte(CompteOptions options = {});

  // The account state: {} until derived; then one of the shapes of verifier.
  json etat() const;
  // This computer's identifier (64 hex digits).
  const std::string& appareil_id() const { return appareil_id_; }
  // The transport, for features that send their own requests with a token they obtained.
  const Transport& http() const { return http_; }
  Trousseau& trousseau() const { return *trousseau_; }

  // Derives the state again under the account lock and returns it:
  // {"connecte": false}; {"connecte": true, "email", "hors_ligne": false};
  // unreachable: {"connecte": true, "email", "hors_ligne": true}; an expired session:
  // signs out, {"connecte": false, "erreur"}; any other refusal: {"connecte": true,
  // "email", "hors_ligne": true, "erreur"}. Raises nothing for a refusal of the service.
  json verifier();

  // Password sign-in; returns verifier's state. Throws CompteErreur (kCredentialsMessage
  // with nothing sent, kWrongPasswordMessage for any refusal, kUnsafeServerMessage and the
  // address for a redirect of any status that was not followed, its status when it gives
  // no address, kRefusedMessage) or HorsLigne.
  json connecter_mot_de_passe(const std::string& email, const std::string& mot_de_passe);

  struct Link {
    std::string challenge;  // 43 characters of URL-safe base64
    std::string code;  // "XXXX-XXXX"
  };
  // Starts a device link (replacing a pending one); sends nothing.
  Link lier_debut();
  // One poll: none while not confirmed, else verifier's state. Throws
  // CompteErreur(kStartAgainMessage) without a pending link, and the transport's errors.
  std::optional<json> lier_suite();

  // Removes the session items, forgets the token, empties the state. Never throws.
  void deconnecter() noexcept;

  // The authenticated call of every cloud feature. Throws
  // CompteErreur(kSignInMessage) when signed out (nothing sent); a 401 answer
  // becomes "Session expirée. Reconnecte-toi." with its status and code.
  json appeler(const std::string& method, const std::string& path, const std::optional<ordered_json>& body);
  json appeler(const std::string& method, const std::string& path);

  // A valid access token, obtained under the account lock (renewing an expired one),
  // for features that send their own requests; none when signed out.
  std::optional<std::string> jeton();
  // The signed-in user's id at the service, as stored; none when absent.
  std::optional<std::string> uid() const;

 private:
  std::optional<std::string> valid_token();  // the caller holds account_lock_
  void garder(const json& session);
  void set_state(json etat);
  json derive_locked();

  std::shared_ptr<Trousseau> trousseau_;
  Transport http_;
  std::function<double()> horloge_;
  std::string appareil_id_;
  std::mutex token_lock_;  // guards jeton_ and token_expiry_ only, never held while sending
  std::optional<std::string> jeton_;
  double token_expiry_ = 0;
  mutable std::mutex state_lock_;
  std::shared_ptr<const json> etat_;
  std::mutex account_lock_;
  std::mutex link_lock_;
  std::optional<std::string> link_secret_;
};

// The process's one account, made with every default at its first use.
std::shared_ptr<Compte> COMPTE();

}  // namespace tessera::compte
