// Test helpers of the updater: an Ed25519 signer (OpenSSL) for manifests, hex and
// base64 texts.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace maj_testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class Signer {
 public:
  explicit Signer(const std::vector<std::uint8_t>& secret)
      : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("ed25519 key");
  }
  static Signer generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::vector<std::uint8_t> secret(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_private_key(key, secret.data(), &n);
    EVP_PKEY_free(key);
    return Signer(secret);
  }
  std::vector<std::uint8_t> public_key() const {
    std::vector<std::uint8_t> out(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n);
    return out;
  }
  std::vector<std::uint8_t> sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::vector<std::uint8_t> sig(64);
    std::size_t n = 64;
    EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
  static std::string b64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::string sign_b64(std::string_view message) const { return b64(sign(message)); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace maj_testing
