/*
 * Reads, stores and removes named text secrets, either in the desktop's Secret Service through
 * libsecret or in a map in memory. The libsecret side keeps no state of its own: each operation
 * checks for a session bus, builds the service and account attributes, then makes one blocking
 * call with the shared schema. The in-memory side holds its items, availability flag and read
 * count behind one mutex, which its copies share.
 */
#include "tessera/compte/trousseau.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

namespace tessera::compte {
namespace {

const SecretSchema* schema() {
  // Static because a pointer to it is handed out. The attribute list ends at the null name.
  // SECRET_SCHEMA_DONT_MATCH_NAME makes a search go by service and account alone, so an item with
  // the same two attributes under another schema name matches too.
  static const SecretSchema kSchema = {"org.quillmarsh.Trousseau",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// A desktop session always names its bus; without one there is no Secret Service to
// reach, and D-Bus's autolaunch would start a daemon of its own for nothing.
bool session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

}  // namespace

std::optional<std::string> SecretServiceTrousseau::lire(std::string_view cle) const noexcept {
  try {
    if (!session_bus()) return std::nullopt;
    const std::string service(SERVICE);
    const std::string account(cle);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    // An absent item gives a null value and no error; a failed lookup gives a null value and an
    // error to free. Both end as none below.
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    std::string out(value);
    // libsecret's own release function, which wipes the secret before freeing it; `out` already
    // holds a copy.
    secret_password_free(value);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

void SecretServiceTrousseau::ecrire(std::string_view cle, std::optional<std::string> valeur) noexcept {
  try {
    if (!session_bus()) return;
    const std::string service(SERVICE);
    const std::string account(cle);
    GError* error = nullptr;
    if (!valeur) {
      secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                 nullptr);
    } else {
      // The label is what a keyring manager displays; lookups use the two attributes, so its
      // wording plays no part in finding the item.
      const std::string label = service + " — " + account;
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), valeur->c_str(), nullptr, &error,
                                 "service", service.c_str(), "account", account.c_str(), nullptr);
    }
    if (error) g_error_free(error);
  } catch (...) {
  }
}

MemoryTrousseau::MemoryTrousseau(bool available) : shared_(std::make_shared<Shared>()) {
  shared_->available = available;
}

std::optional<std::string> MemoryTrousseau::lire(std::string_view cle) const noexcept {
  std::lock_guard guard(shared_->lock);
  // Counted before the availability test, so a refused read counts too.
  ++shared_->reads;
  if (!shared_->available) return std::nullopt;
  // The map's std::less<> lets find take the view without building a string.
  const auto found = shared_->items.find(cle);
  if (found == shared_->items.end()) return std::nullopt;
  return found->second;
}

void MemoryTrousseau::ecrire(std::string_view cle, std::optional<std::string> valeur) noexcept {
  try {
    std::lock_guard guard(shared_->lock);
    if (!shared_->available) return;
    if (!valeur) {
      const auto found = shared_->items.find(cle);
      if (found != shared_->items.end()) shared_->items.erase(found);
    } else {
      shared_->items.insert_or_assign(std::string(cle), std::move(*valeur));
    }
  } catch (...) {
  }
}

void MemoryTrousseau::set_available(bool available) noexcept {
  std::lock_guard guard(shared_->lock);
  shared_->available = available;
}

int MemoryTrousseau::reads() const noexcept {
  std::lock_guard guard(shared_->lock);
  return shared_->reads;
}

std::shared_ptr<Trousseau> default_trousseau() { return std::make_shared<SecretServiceTrousseau>(); }

}  // namespace tessera::compte
