/*
 * Runs real TLS servers on loopback addresses, with certificates made on the spot by a test
 * authority whose PEM a client can be told to trust. Each server signs its own certificate through
 * that authority, binds a free port and answers from a background thread. Requests of the
 * supported methods are recorded, then matched to an exact route or else the longest prefix, and
 * the handler's answer is sent whole or in pieces. For connection failures there are also a
 * listener that never speaks and an address that refuses connections.
 */
#include "support/fake_https.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Turns a failed library or system call into an exception, so that a broken setup stops the test
// at the cause and not at a later handshake.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from their keys. The subject's public key must therefore already be set.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

// With a null issuer it makes a self-signed authority, otherwise a server certificate signed by
// issuer_key. For a server, common_name must be an IP address, as it also goes into the
// alternative names that clients check the host against.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  const std::string alt_names = "IP:" + common_name + ",DNS:localhost";
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past to tolerate small clock differences, and ends seven days, or 604800
  // seconds, from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so the subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Server certificates refer to this identifier through "keyid:always" below, which fails if
    // the issuer lacks one.
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer, NID_subject_alt_name, alt_names.c_str());
    add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string first_value(const std::multimap<std::string, std::string>& map, const std::string& name) {
  const auto found = map.find(name);
  return found == map.end() ? std::string() : found->second;
}

}  // namespace

// Serial 1 belongs to the authority itself, so servers count from 2. The counter is mutable and
// atomic so that servers sharing a const authority get distinct numbers, even from several
// threads.
struct TestCertificateAuthority::Impl {
  KeyPtr key;
  CertPtr cert;
  mutable std::atomic<long> serial{2};
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->cert = make_cert(impl_->key.get(), name, nullptr, impl_->key.get(), 1);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), impl_->cert.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into the string before the
  // BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void TestCertificateAuthority::write_pem(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << pem();
  // Also catches a file that could not be opened, since the stream is then already in a failed
  // state.
  check(static_cast<bool>(out), "writing the authority's file");
}

std::string FakeRequest::param(const std::string& name) const { return first_value(params, name); }

// Header names compare without regard to case. The sizes are compared first because std::equal
// reads as many characters of name as the key has.
bool FakeRequest::has_header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  }
  return false;
}

// Returns the first matching value, or an empty string when there is none; has_header tells an
// absent header from an empty one.
std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return value;
  }
  return {};
}

// The lock guards the two route maps and the record of requests, which the test and the server's
// threads use at the same time.
struct FakeHttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  mutable std::mutex lock;
  std::map<std::string, FakeHandler> routes;
  std::map<std::string, FakeHandler> prefixes;
  std::vector<FakeRequest> received;
};

FakeHttpsServer::FakeHttpsServer(const TestCertificateAuthority& authority, const std::string& host)
    : impl_(std::make_unique<Impl>()), host_(host) {
  // Refused before anything is created, so a fake server cannot be opened on an outside interface.
  if (host.rfind("127.", 0) != 0) throw std::invalid_argument("fake server: loopback addresses only");
  const auto& ca = authority.impl();
  KeyPtr key = make_key();
  CertPtr cert = make_cert(key.get(), host, ca.cert.get(), ca.key.get(), ca.serial++);
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  check(impl_->server->is_valid(), "server context");
  // The callbacks capture this raw pointer, which stays valid because the destructor joins the
  // listening thread before Impl is freed.
  Impl* impl = impl_.get();
  const auto serve = [impl](FakeRequest request, const httplib::Request& req, httplib::Response& res) {
    request.method = req.method;
    request.path = req.path;
    // The query keeps the text as it was sent, while params holds the decoded names and values.
    const auto mark = req.target.find('?');
    request.query = mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
    for (const auto& [k, v] : req.params) request.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) request.headers.emplace(k, v);
    // Bodies read through a content reader (POST) are already in the request.
    if (request.body.empty() && request.parts.empty()) request.body = req.body;
    FakeHandler handler;
    {
      std::lock_guard guard(impl->lock);
      // Recorded before the route lookup, so requests that end in 404 are counted as well, and a
      // client that has its answer can rely on its request being in the record.
      impl->received.push_back(request);
      const auto found = impl->routes.find(req.path);
      if (found != impl->routes.end()) {
        handler = found->second;
      } else {
        // The longest prefix wins: with "/a/" and "/a/b/", the path "/a/b/c" goes to the second.
        // Starting from 0 with >= lets an empty prefix serve as a fallback.
        std::size_t best = 0;
        for (const auto& [prefix, h] : impl->prefixes) {
          if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
            best = prefix.size();
            handler = h;
          }
        }
      }
    }
    if (!handler) {
      res.status = 404;
      res.set_content("{}", "application/json");
      return;
    }
    // Called on a copy, after the lock is released, so a handler can add routes or read the
    // recorded requests without deadlocking.
    const FakeResponse answer = handler(request);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // A 204 answer has no content, so no body or content type is set.
    if (answer.status == 204 && answer.body.empty()) return;
    if (answer.piece == 0) {
      res.set_content(answer.body, answer.content_type);
      return;
    }
    // The provider runs after this function has returned and answer is gone, so the body is kept
    // alive by shared ownership.
    const auto body = std::make_shared<const std::string>(answer.body);
    res.set_content_provider(body->size(), answer.content_type,
                             [body, piece = answer.piece, sent = answer.sent](std::size_t offset, std::size_t length,
                                                                              httplib::DataSink& sink) {
                               // The library calls again with an advanced offset until the whole
                               // length is sent: a 10-byte body with piece 4 goes out as 4, 4 and
                               // 2. The counter grows after a successful write, and a failed one
                               // ends the transfer.
                               const std::size_t n = std::min(length, piece);
                               if (!sink.write(body->data() + offset, n)) return false;
                               if (sent) *sent += n;
                               return true;
                             });
  };
  const auto plain = [serve](const httplib::Request& req, httplib::Response& res) { serve(FakeRequest{}, req, res); };
  impl_->server->Get(".*", plain);
  impl_->server->Put(".*", plain);
  impl_->server->Patch(".*", plain);
  impl_->server->Delete(".*", plain);
  // With a content reader the library leaves the body unread, so it is collected here before serve
  // runs. For multipart forms the first callback opens a part and the second appends to the latest
  // one, as data can arrive in several chunks.
  impl_->server->Post(".*", [serve](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    FakeRequest request;
    request.method = "POST";
    if (req.is_multipart_form_data()) {
      reader(
          [&request](const httplib::MultipartFormData& part) {
            request.parts.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&request](const char* data, std::size_t size) {
            request.parts.back().content.append(data, size);
            return true;
          });
    } else {
      reader([&request](const char* data, std::size_t size) {
        request.body.append(data, size);
        return true;
      });
    }
    serve(std::move(request), req, res);
  });
  // Binding happens before the thread starts, so the port is known to base_url and a failure
  // throws here.
  port_ = impl_->server->bind_to_any_port(host);
  check(port_ > 0, "binding the loopback address");
  // The constructor then waits until the loop runs, so a test can connect at once and stop() in
  // the destructor finds a running server.
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::yield();
}

// Stopping makes the listening call return; the join must follow before Impl is destroyed, as the
// thread still uses it.
FakeHttpsServer::~FakeHttpsServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpsServer::base_url() const { return "https://" + host_ + ":" + std::to_string(port_); }

// An empty handler removes the exact route, after which a matching prefix can answer the path
// again.
void FakeHttpsServer::route(const std::string& path, FakeHandler handler) {
  std::lock_guard guard(impl_->lock);
  if (!handler) {
    impl_->routes.erase(path);
    return;
  }
  impl_->routes[path] = std::move(handler);
}

void FakeHttpsServer::route_prefix(const std::string& prefix, FakeHandler handler) {
  std::lock_guard guard(impl_->lock);
  impl_->prefixes[prefix] = std::move(handler);
}

// The reply is captured by value, so it repeats unchanged until the route is replaced or removed.
void FakeHttpsServer::answer(const std::string& path, std::string body, int status, std::string content_type) {
  route(path, [body = std::move(body), status, content_type = std::move(content_type)](const FakeRequest&) {
    return FakeResponse{status, body, content_type};
  });
}

// Returns a snapshot, so the test can go through it while new requests arrive.
std::vector<FakeRequest> FakeHttpsServer::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received;
}

// Compares the path alone, so requests that differ only in their query count together.
std::size_t FakeHttpsServer::count(const std::string& path) const {
  std::lock_guard guard(impl_->lock);
  return static_cast<std::size_t>(std::count_if(impl_->received.begin(), impl_->received.end(),
                                                [&](const FakeRequest& r) { return r.path == path; }));
}

std::size_t FakeHttpsServer::total() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received.size();
}

// Lets a client connect over TCP and then leaves its TLS handshake waiting, which exercises
// timeouts as opposed to refusals.
SilentServer::SilentServer(const std::string& host) : host_(host) {
  if (host.rfind("127.", 0) != 0) throw std::invalid_argument("silent server: loopback addresses only");
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 asks the kernel for a free port; getsockname below reads back which one it chose.
  address.sin_port = 0;
  check(inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1, "address");
  check(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  // The kernel completes the handshake of queued connections: nobody ever accepts or writes.
  check(::listen(fd_, 16) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::base_url() const { return "https://" + host_ + ":" + std::to_string(port_); }

// Borrows a free port from the kernel just long enough to learn its number, for tests of a server
// that is not there.
std::string refused_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  socklen_t length = sizeof address;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  ::close(fd);  // bound but never listening: connecting is refused
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace testing_support
