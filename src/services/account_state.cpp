/*
 * Answers with the account's stored state, having it checked first when forced, empty or too old.
 */
#include "services/account_state.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace services {

AccountState::AccountState(std::shared_ptr<tessera::compte::Compte> account, std::function<double()> clock)
    : account_(std::move(account)), clock_(std::move(clock)) {}

nlohmann::json AccountState::current(bool force) {
  const nlohmann::json known = account_->etat();
  if (force || known.empty() || clock_() - last_.load() > tessera::compte::VERIFIER_TOUTES_LES) {
    account_->verifier();
    // Reached only when the check did not throw, so a failed one leaves the old time standing.
    last_ = clock_();
  }
  return account_->etat();
}

void AccountState::derived_now() { last_ = clock_(); }

}  // namespace services
