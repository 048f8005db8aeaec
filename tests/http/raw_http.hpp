// A client on a bare socket, for the tests that send what no HTTP library would: malformed
// lengths, pipelined requests, oversized headers, bodies cut short. It reads answers
// exactly as they come, framing included.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

struct RawAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;
  // The first value of a header (any case), or the empty text.
  std::string header(std::string_view name) const;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; reads give up after `read_timeout_ms` (a safety net
  // against a hang, not a measure).
  explicit RawClient(int port, int read_timeout_ms = 10'000);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the server closed or reset the connection first.
  bool send(std::string_view bytes);
  // Reads one answer (no body after a HEAD request when `head`); nothing when the
  // connection ended or the read timed out before a whole answer.
  std::optional<RawAnswer> read_answer(bool head = false);
  // True when the server closed the connection: a read finds its end (or a reset)
  // before any further byte. False when bytes come, or nothing within the timeout.
  bool closed_by_server();
  // Whether a byte is ready to be read within `wait_ms`.
  bool readable(int wait_ms);
  // Bytes received and not yet read as answers.
  const std::string& pending() const { return buffer_; }
  // Reads what comes next into pending(); false at the end, a reset or the timeout.
  bool read_more() { return fill(); }
  // Whether reading ended at the read timeout rather than at the connection's end.
  bool timed_out() const { return timed_out_; }

 private:
  bool fill();  // reads more into buffer_; false at the end, a reset or the timeout
  int fd_ = -1;
  bool ended_ = false;
  bool timed_out_ = false;
  std::string buffer_;
};

// The soft limit of open descriptors of this process.
std::uint64_t descriptor_limit();

}  // namespace testing_support
