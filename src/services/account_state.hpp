// The account's state as the pages are shown it: derived again from the service when the
// page asks for it, when nothing is known yet, or when VERIFIER_TOUTES_LES seconds have
// passed since it was last derived; a sign-in derives it.
// Callers: the route group "compte" (api/compte_api.cpp).
// Thread-safety: any thread; the time of the last derivation is atomic, so two requests
// may derive the state at the same moment, as the account allows.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <memory>

#include "tessera/compte/compte.hpp"

namespace services {

class AccountState {
 public:
  // `clock`: seconds of the wall clock.
  AccountState(std::shared_ptr<tessera::compte::Compte> account, std::function<double()> clock);

  // The account's stored state (its own JSON form), derived again first when `force`,
  // when it is empty or when it was last derived too long ago. Throws what the account's
  // check throws.
  nlohmann::json current(bool force);

  // The state was just derived by a sign-in.
  void derived_now();

 private:
  std::shared_ptr<tessera::compte::Compte> account_;
  std::function<double()> clock_;
  std::atomic<double> last_{0.0};
};

}  // namespace services
