/*
 * Speaks HTTP/1 over a blocking loopback socket, so that a test controls the exact bytes sent and
 * sees the framing of what returns. Received bytes gather in one buffer, which read_answer()
 * consumes from the front; whatever lies past an answer stays there for the next call, which is
 * how pipelined answers are told apart. Once fill() meets an end, an error or a timeout, it reads
 * no more for that client.
 */
#include "http/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace testing_support {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 127 may be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Lowers the name because read_answer() stores its keys in lower case.
std::string RawAnswer::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

RawClient::RawClient(int port, int read_timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  tv.tv_sec = read_timeout_ms / 1000;
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = (read_timeout_ms % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Makes connected() false and keeps the destructor from closing the descriptor again.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill() {
  if (ended_) return false;
  char piece[65536];
  while (true) {
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An expired SO_RCVTIMEO shows as EAGAIN; an orderly end (0) or a reset leaves this false.
      timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      ended_ = true;
      return false;
    }
    buffer_.append(piece, static_cast<std::size_t>(n));
    return true;
  }
}

bool RawClient::readable(int wait_ms) {
  // Buffered bytes have already left the socket, so poll would not report them.
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0;
}

bool RawClient::closed_by_server() {
  if (!buffer_.empty()) return false;
  char byte;
  while (true) {
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    // The probe took a real byte: it is kept for the next read_answer().
    buffer_.push_back(byte);
    return false;
  }
}

std::optional<RawAnswer> RawClient::read_answer(bool head) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  const std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  RawAnswer answer;
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters long, with the status at offset 9.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  answer.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t next = head_text.find("\r\n", line_end + 2);
    const std::string line = head_text.substr(line_end + 2, next == std::string::npos ? std::string::npos
                                                                                      : next - line_end - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos)
      answer.headers.emplace(lower(line.substr(0, colon)), std::string(trim(std::string_view(line).substr(colon + 1))));
    line_end = next;
  }
  // These statuses end at the blank line, so a 100 comes back as an answer of its own and the
  // final one needs another call.
  if (head || answer.status < 200 || answer.status == 204 || answer.status == 304) return answer;

  if (lower(answer.header("Transfer-Encoding")) == "chunked") {
    answer.chunked = true;
    while (true) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      // Parsing stops at the first character that is not a hex digit, so "6;x=y" gives 6.
      const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      buffer_.erase(0, eol + 2);
      // The 2 covers the line end after the data: "hello" waits for 7 bytes, adds 5 to the body
      // and drops 7.
      while (buffer_.size() < size + 2)
        if (!fill()) return std::nullopt;
      answer.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return answer;
    }
  }
  if (const std::string length = answer.header("Content-Length"); !length.empty()) {
    const std::size_t size = std::stoul(length);
    while (buffer_.size() < size)
      if (!fill()) return std::nullopt;
    answer.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return answer;
  }
  // With neither framing, the body runs until reading stops; timed_out() tells whether that was
  // the timeout.
  while (fill()) {
  }
  answer.body.swap(buffer_);
  return answer;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The idle-connection test sizes itself by this: 1024 gives (1024 - 600) / 2 = 212 connections.
  return limit.rlim_cur;
}

}  // namespace testing_support
