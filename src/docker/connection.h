// One connection to the daemon: a unix socket, a TCP socket with or without
// TLS, or (on Windows) a named pipe, behind the synchronous stream interface
// that Beast reads and writes. Each connection has an I/O context of its own,
// so connections of different threads share nothing.
#pragma once

#include "docker/canceller.h"
#include "docker/host.h"
#include "util/name_lookup.h"
#include "util/result.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/system_error.hpp>
#if defined(_WIN32)
#include "docker/named_pipe.h"
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace portlark::docker {

// Every read and write waits at most until the connection's deadline (none
// unless one is set); past it the operation fails with
// DeadlineExceededCode(). Cancel() may be called from any thread: the
// operation in progress, and every later one, fails with
// boost::asio::error::operation_aborted.
class Connection {
 public:
  using TcpStream = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  using UnixStream = boost::asio::local::stream_protocol::socket;
#endif
#if defined(_WIN32)
  using PipeStream = NamedPipe;
#endif
  using Stream = std::variant<std::unique_ptr<TcpStream>, std::unique_ptr<TlsStream>
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
                              ,
                              std::unique_ptr<UnixStream>
#endif
#if defined(_WIN32)
                              ,
                              std::unique_ptr<PipeStream>
#endif
                              >;
  using Clock = std::chrono::steady_clock;

  Connection(std::unique_ptr<boost::asio::io_context> context, Stream stream,
             Clock::time_point deadline = Clock::time_point::max())
      : context_(std::move(context)), stream_(std::move(stream)), deadline_(deadline) {}
  ~Connection() {
    if (canceller_) canceller_->leave(this);
    Close();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // SyncReadStream and SyncWriteStream.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return std::visit(
        [&](auto& s) { return Wait([&](auto handler) { s->async_read_some(buffers, std::move(handler)); }, ec); },
        stream_);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return std::visit(
        [&](auto& s) { return Wait([&](auto handler) { s->async_write_some(buffers, std::move(handler)); }, ec); },
        stream_);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Replaces the stream, for example a TCP socket by the TLS stream made over
  // it. Not concurrently with I/O.
  void Adopt(Stream stream) { stream_ = std::move(stream); }

  // Clock::time_point::max() waits for ever. Not concurrently with I/O.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Ends the operation in progress and every later one. Safe from any
  // thread while the connection exists.
  void Cancel();

  // Puts the connection in `canceller`'s group until it is destroyed: the
  // group's Cancel() cancels it. Once, right after it is made.
  void Enrol(std::shared_ptr<Canceller> canceller) {
    canceller_ = std::move(canceller);
    if (canceller_) canceller_->enrol(this);
  }

  // The addresses of `host` for `service`, waited for until the deadline
  // (failing with DeadlineExceededCode()) or Cancel() (operation_aborted).
  // Not concurrently with I/O.
  util::Result<util::NameLookup::Addresses> LookUp(const std::string& host, const std::string& service);

  // Closes the underlying socket or pipe without a TLS close_notify: the
  // daemon needs none, and a cut stream must not wait for one. Idempotent.
  // Not concurrently with I/O (Cancel is).
  void Close();

  // Starts one asynchronous operation with `start(handler)` on this
  // connection's context and runs the context until it completes, the
  // deadline passes or Cancel() is called. The bytes transferred.
  template <class Start>
  std::size_t Wait(Start&& start, boost::system::error_code& ec) {
    if (cancelled_) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    bool done = false;
    std::size_t transferred = 0;
    start([&](const boost::system::error_code& e, std::size_t n = 0) {
      ec = e;
      transferred = n;
      done = true;
    });
    finish(done, ec);
    return transferred;
  }

 private:
  // Runs the context until `done`; past the deadline, closes the stream,
  // lets the aborted operation complete and reports the deadline.
  void finish(bool& done, boost::system::error_code& ec);

  std::unique_ptr<boost::asio::io_context> context_;  // outlives stream_
  Stream stream_;
  Clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<Canceller> canceller_;  // null outside a group
  std::mutex lookupLock_;
  std::shared_ptr<util::NameLookup> lookup_;  // guarded by lookupLock_; set while LookUp waits
};

// The code of an operation that ran past its connection's deadline.
boost::system::error_code DeadlineExceededCode();

// The client side of TLS, made once per client from DOCKER_CERT_PATH: TLS 1.2
// or later, cert.pem and key.pem presented, the daemon verified against
// ca.pem. Shared by every connection of the client (read-only once made).
util::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& certPath);

// Connects to `address`; with `tls`, a TCP connection is wrapped in TLS and
// the daemon's certificate must name the host. Connecting, and every later
// operation on the connection, ends at `deadline`. Errors carry the user's
// text: refused, missing socket and timeouts give the "Cannot connect" text,
// other failures "An error occurred trying to connect: <cause>". With a
// `canceller`, the connection is in its group from before connecting on; a
// cancelled one fails with boost::asio::error::operation_aborted.
util::Result<std::unique_ptr<Connection>> Dial(const DaemonAddress& address,
                                               const std::shared_ptr<boost::asio::ssl::context>& tls,
                                               Connection::Clock::time_point deadline = Connection::Clock::time_point::max(),
                                               const std::shared_ptr<Canceller>& canceller = nullptr);

// The user's text for a failure to connect to `host` (given as written).
util::Error ConnectError(const std::string& host, const boost::system::error_code& ec);

}  // namespace portlark::docker
