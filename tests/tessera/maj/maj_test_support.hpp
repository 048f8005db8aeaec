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
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::string sign_b64(std::string_view message) const { return b64(sign(message)); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace maj_testing

#include <zip.h>

#include <filesystem>
#include <fstream>

namespace maj_testing {

struct ZipEntry {
  std::string name;  // a final "/" makes a folder
  std::string content;
  unsigned mode = 0644;  // with the file type bits: 0120777 is a link, 010644 a fifo
  bool no_mode = false;  // Unix attributes of all zeros, as some packers write them
};

// Writes a zip of `entries` with Unix attributes, as a maker's packaging would.
// The archive reads the contents when it is closed, before `entries` goes: no copy. An
// archive left by a failure is discarded, and a source the archive did not take is freed.
inline void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error),
                                                    zip_discard);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t index = 0;
    unsigned type = e.mode & 0170000;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za.get(), e.name.c_str(), ZIP_FL_ENC_UTF_8);
      if (!type) type = 0040000;
    } else {
      zip_source_t* src = zip_source_buffer(za.get(), e.content.data(), e.content.size(), 0);
      if (!src) throw std::runtime_error("zip_source_buffer");
      index = zip_file_add(za.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
      if (!type) type = 0100000;
    }
    if (index < 0) throw std::runtime_error("zip add");
    zip_file_set_external_attributes(za.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     e.no_mode ? 0u : static_cast<zip_uint32_t>((type | (e.mode & 07777)) << 16));
  }
  if (zip_close(za.get()) != 0) throw std::runtime_error("zip_close");
  za.release();  // closed: nothing left to discard
}

// An application folder's entries under `top`: the program, VERSION and APP_ID.
inline std::vector<ZipEntry> app_entries(const std::string& top, const std::string& version,
                                         const std::string& app_id = "app.quillmarsh.test") {
  return {{top + "/", "", 0755},
          {top + "/quillmarsh", "#!/bin/sh\necho " + version + "\n", 0755},
          {top + "/VERSION", version + "\n"},
          {top + "/APP_ID", app_id + "\n"},
          {top + "/static/index.html", "<html></html>"}};
}

// A `sleep` for the installer script, put in `tools` to stand first on PATH: it notes each
// pause asked of it, one line in `tools`/../pauses.txt, and takes it for real only when
// `real`. A pause past `allowed` is a script waiting longer than it was told: the tool says
// "pause de trop" (into the script's log) and stops the script, so that a test waiting for
// the script's end is never held by a wait that does not end.
inline void pause_guard(const std::filesystem::path& tools, int allowed, bool real) {
  std::filesystem::create_directories(tools);
  const std::filesystem::path tool = tools / "sleep";
  {
    std::ofstream out(tool, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\nnotes=\"$(dirname \"$0\")/../pauses.txt\"\necho \"$1\" >> \"$notes\"\n"
        << "if [ \"$(wc -l < \"$notes\")\" -gt " << allowed << " ]; then echo \"pause de trop\"; kill -9 \"$PPID\"; exit 1; fi\n"
        << (real ? "exec /usr/bin/env PATH=/usr/bin:/bin sleep \"$1\"\n" : "exit 0\n");
    if (!out) throw std::runtime_error("pause_guard");
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

}  // namespace maj_testing
