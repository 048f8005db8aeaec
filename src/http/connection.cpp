// A connection of the HTTP server, over Boost.Beast and Boost.Asio, and the I/O threads
// that run every connection. A request's header is read under a size and a time limit,
// the application's hook judges it, and only then is its body read, under limits of its
// own (connection_read.cpp, connection_stream.cpp). The handler runs on the handler pool;
// a plain answer goes back to the I/O threads to be written, a file or a stream is written
// piece by piece, the handler thread waiting for each piece to leave (connection_write.cpp).
// Here: a connection's life, its read buffer's part of the budget, and its closing.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "http/connection_internal.hpp"
#include "http/server_internal.hpp"

namespace web::detail {

namespace {

// Closing a socket that still holds unread bytes resets the connection, and the client
// may lose the answer it was sent: what still comes is read and dropped for a moment.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

}  // namespace

SocketConnection::SocketConnection(tcp::socket socket, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), stream_(std::move(socket)), buffer_(kReadBufferLimit) {
  beast::error_code ec;
  const auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_addr_ = remote.address().to_string();
  const auto local = stream_.socket().local_endpoint(ec);
  if (!ec) local_port_ = local.port();
}

SocketConnection::~SocketConnection() {
  share_.give_back();
  if (buffer_taken_ > 0) shared_->budget.give_buffer(buffer_taken_);
  if (piece_taken_ > 0) shared_->budget.give_buffer(piece_taken_);
  // Under the lock: once the server stopped, resume_accept is gone with what it posts to.
  std::lock_guard lock(shared_->mutex);
  shared_->connections.erase(this);
  shared_->resume_locked();
}

void SocketConnection::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // Writes from a handler thread must never block it (see deliver).
    beast::error_code ec;
    self->stream_.socket().non_blocking(true, ec);
    self->read_header();
  });
}

void SocketConnection::close_if_waiting() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->waiting_) self->close_now();
  });
}

void SocketConnection::close() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
}

void SocketConnection::leave() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->reading_) return self->close_now();
    std::lock_guard lock(self->shared_->mutex);
    self->evicting_ = false;
    self->shared_->resume_locked();
  });
}

bool SocketConnection::resize_read_buffer(std::size_t capacity, std::size_t most, std::uint64_t size_class) {
  capacity = std::max(capacity, buffer_.size());
  if (capacity != buffer_.capacity()) {
    const std::uint64_t wanted = counted_read_buffer(capacity);
    const bool grows = wanted > buffer_taken_;
    if (grows && !shared_->budget.take_buffer(wanted, size_class)) return false;
    beast::flat_buffer resized(std::max(most, capacity));
    if (capacity > 0) {
      resized.reserve(capacity);
      resized.commit(asio::buffer_copy(resized.prepare(buffer_.size()), buffer_.data()));
    }
    buffer_ = std::move(resized);
    shared_->budget.give_buffer(grows ? buffer_taken_ : buffer_taken_ - wanted);
    buffer_taken_ = wanted;
  }
  buffer_.max_size(std::max(most, buffer_.capacity()));
  return true;
}

void SocketConnection::shrink_read_buffer() {
  if (buffer_.capacity() > kFreeReadBuffer) resize_read_buffer(kFreeReadBuffer, kReadBufferLimit, kFreeReadBuffer);
}

void SocketConnection::release_piece() {
  std::vector<char>().swap(piece_);
  if (piece_taken_ > 0) shared_->budget.give_buffer(piece_taken_);
  piece_taken_ = 0;
}

void SocketConnection::close_now() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void SocketConnection::linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  linger_left_ = kLingerBytes;
  // What still comes is dropped: the read buffer goes, a small scratch reads it.
  release_piece();
  buffer_.clear();
  resize_read_buffer(0, kReadBufferLimit, 0);
  scratch_.resize(kFreeReadBuffer);
  stream_.expires_after(kLingerTime);
  reading_ = true;  // closing anyway: the first to make room
  drain();
}

void SocketConnection::drain() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec || n >= self->linger_left_) return self->close_now();
    self->linger_left_ -= n;
    self->drain();
  });
}

void run_logging(const char* thread, const std::function<void()>& loop) {
  while (true) {
    try {
      loop();
      return;
    } catch (const std::exception& error) {
      base::logging::get("http")->error("Exception sur le fil {} du serveur : {}", thread, error.what());
    } catch (...) {
      base::logging::get("http")->error("Exception sur le fil {} du serveur (type inconnu)", thread);
    }
  }
}

struct IoThreads::Impl {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();  // first made, last gone
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
  std::vector<std::thread> threads;
};

IoThreads::IoThreads() : impl_(std::make_unique<Impl>()) {}

IoThreads::~IoThreads() = default;

std::shared_ptr<Connection> IoThreads::adopt(int descriptor, int family, std::shared_ptr<Shared> shared) {
  tcp::socket socket(asio::make_strand(*impl_->io));
  beast::error_code ec;
  socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
  if (ec) {
    ::close(descriptor);
    return nullptr;
  }
  socket.set_option(tcp::no_delay(true), ec);
  return std::make_shared<SocketConnection>(std::move(socket), std::move(shared));
}

void IoThreads::post(std::function<void()> work) { asio::post(*impl_->io, std::move(work)); }

void IoThreads::run(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    // A handler that throws must not end the thread that serves every connection.
    impl_->threads.emplace_back([io = impl_->io.get()] { run_logging("d'entrée-sortie", [io] { io->run(); }); });
  }
}

void IoThreads::finish(Shared& shared) {
  // The closes run, then the threads leave once nothing is pending.
  impl_->work.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!impl_->io->stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shared.halted = true;
  impl_->io->stop();
  for (auto& t : impl_->threads) t.join();
}

void IoThreads::abandon() { (void)impl_->io.release(); }

}  // namespace web::detail

