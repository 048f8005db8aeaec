// trousseau (secret store): the few secrets that outlive a launch (the account's session
// items, the Lexicon pairing), filed under one service name in the desktop's Secret
// Service through libsecret. The store never fails towards its caller: an item that
// cannot be read reads as absent, a write that cannot be made is dropped, and nothing is
// ever written in clear to a file. MemoryTrousseau is the stand-in of the tests.
// Callers: the account (compte.hpp), the Lexicon pairing.
// Thread-safety: every operation is independent; any thread, any number of stores.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::compte {

// Every item is filed under this service; the item's name is its account attribute.
inline constexpr std::string_view SERVICE = "Quillmarsh pour Mac";

class Trousseau {
 public:
  virtual ~Trousseau() = default;
  // The item's value, or none when absent or unreadable. Never throws.
  virtual std::optional<std::string> lire(std::string_view cle) const noexcept = 0;
  // Stores `valeur` under `cle`, replacing any earlier value; none removes the item
  // (an empty text is stored like any other). Failures are dropped. Never throws.
  virtual void ecrire(std::string_view cle, std::optional<std::string> valeur) noexcept = 0;
  // Removes the item; an absent one is fine. Never throws.
  void remove(std::string_view cle) noexcept { ecrire(cle, std::nullopt); }
};

// The desktop's Secret Service (GNOME Keyring, KWallet...) under SERVICE, on the session
// bus named by DBUS_SESSION_BUS_ADDRESS. Without a bus or a Secret Service every read is
// absent and every write is dropped.
class SecretServiceTrousseau final : public Trousseau {
 public:
  std::optional<std::string> lire(std::string_view cle) const noexcept override;
  void ecrire(std::string_view cle, std::optional<std::string> valeur) noexcept override;
};

// Items in memory. Copies share the same items, as two stores of the real keychain see
// each other's. `available` false stands for a store that refuses everything (reads
// absent, writes dropped).
class MemoryTrousseau final : public Trousseau {
 public:
  explicit MemoryTrousseau(bool available = true);
  std::optional<std::string> lire(std::string_view cle) const noexcept override;
  void ecrire(std::string_view cle, std::optional<std::string> valeur) noexcept override;
  // Refuses from now on (or accepts again), for every copy; what was stored stays.
  void set_available(bool available) noexcept;
  // How many reads were asked of this store and its copies, to show that a path reads nothing.
  int reads() const noexcept;

 private:
  struct Shared {
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> items;
    bool available = true;
    int reads = 0;
  };
  std::shared_ptr<Shared> shared_;
};

// The store of the running program.
std::shared_ptr<Trousseau> default_trousseau();

}  // namespace tessera::compte
