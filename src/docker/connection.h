// One connection to the daemon: a unix socket, a TCP socket with or without
// TLS, or (on Windows) a named pipe, behind the synchronous stream interface
// that Beast reads and writes. Each connection has an I/O context of its own,
// so connections of different threads share nothing.
#pragma once

#include "docker/host.h"
#include "util/result.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/system_error.hpp>
#if defined(_WIN32)
#include <boost/asio/windows/stream_handle.hpp>
#endif

#include <memory>
#include <string>
#include <variant>

namespace portlark::docker {

class Connection {
 public:
  using TcpStream = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  using UnixStream = boost::asio::local::stream_protocol::socket;
#endif
#if defined(_WIN32)
  using PipeStream = boost::asio::windows::stream_handle;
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

  Connection(std::unique_ptr<boost::asio::io_context> context, Stream stream)
      : context_(std::move(context)), stream_(std::move(stream)) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // SyncReadStream and SyncWriteStream.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& s) { return s->read_some(buffers, ec); }, stream_);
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
    return std::visit([&](auto& s) { return s->write_some(buffers, ec); }, stream_);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Closes the underlying socket or pipe without a TLS close_notify: the
  // daemon needs none, and a cut stream must not wait for one. Idempotent.
  void Close();

 private:
  std::unique_ptr<boost::asio::io_context> context_;  // outlives stream_
  Stream stream_;
};

// The client side of TLS, made once per client from DOCKER_CERT_PATH: TLS 1.2
// or later, cert.pem and key.pem presented, the daemon verified against
// ca.pem. Shared by every connection of the client (read-only once made).
util::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& certPath);

// Connects to `address`; with `tls`, a TCP connection is wrapped in TLS and
// the daemon's certificate must name the host. Errors carry the user's text:
// refused, missing socket and timeouts give the "Cannot connect" text, other
// failures "An error occurred trying to connect: <cause>".
util::Result<std::unique_ptr<Connection>> Dial(const DaemonAddress& address,
                                               const std::shared_ptr<boost::asio::ssl::context>& tls);

// The user's text for a failure to connect to `host` (given as written).
util::Error ConnectError(const std::string& host, const boost::system::error_code& ec);

}  // namespace portlark::docker
