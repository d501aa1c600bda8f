/*
 * Opens connections to the Docker daemon over TCP, TLS, a unix socket or a Windows named pipe, and
 * runs their I/O so that blocking callers get a deadline and can be cancelled from another thread.
 * Dial() gives each connection an io_context of its own, which runs only while finish() drives an
 * operation that the caller waits for. Name lookups run outside that context, so LookUp() and
 * Cancel() share lookup_ under a lock. Failures to connect pass through ConnectError(), which
 * picks the text shown to the user and keeps the error code beside it.
 */
#include "docker/connection.h"

#include "docker/named_pipe.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <openssl/ssl.h>

#include <filesystem>

namespace portlark::docker {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// Errors are dropped because shutdown fails on a socket that never connected or whose peer has
// gone, and the close must follow all the same.
template <class Socket>
void closeSocket(Socket& socket) {
  error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

util::Error unreadable(const std::string& what, const std::string& path, const error_code& ec) {
  return util::Error(what + " " + path + ": " + ec.message(), ec);
}

util::Result<std::unique_ptr<Connection>> dialTcp(std::unique_ptr<asio::io_context> context,
                                                  const DaemonAddress& address,
                                                  const std::shared_ptr<ssl::context>& tls,
                                                  Connection::Clock::time_point deadline,
                                                  const std::shared_ptr<Canceller>& canceller) {
  auto socket = std::make_unique<Connection::TcpStream>(*context);
  // Stays valid after the move below, which changes the owner of the socket and not its address.
  Connection::TcpStream* raw = socket.get();
  auto connection = std::make_unique<Connection>(std::move(context), std::move(socket), deadline);
  // Enrolled before the lookup, so that a cancellation can already end that step.
  connection->Enrol(canceller);
  auto endpoints = connection->LookUp(address.host, address.port);
  if (!endpoints) return ConnectError(address.given, endpoints.error().Code());
  // The result if the lookup gave an empty list and the loop never runs.
  error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : *endpoints) {
    error_code ignored;
    // A socket whose connect failed has to be closed before the next attempt; async_connect then
    // opens it anew for the endpoint's own protocol, so an IPv6 address may be followed by an IPv4
    // one.
    raw->close(ignored);
    connection->Wait([&](auto handler) { raw->async_connect(endpoint, std::move(handler)); }, ec);
    // A refused address moves on to the next one, and if all fail the last error is reported. The
    // deadline and a cancellation hold for the whole dial, so further addresses are not tried
    // after them.
    if (!ec || ec == DeadlineExceededCode() || ec == asio::error::operation_aborted) break;
  }
  if (ec) return ConnectError(address.given, ec);
  if (!tls) return connection;

  // The handshake runs on a stream of its own over the connected socket, on
  // the same context; the TLS connection then takes both.
  auto stream = std::make_unique<Connection::TlsStream>(std::move(*raw), *tls);
  // Server name indication is for names only; addresses are checked against
  // the certificate's IP entries by the verification below.
  if (!isIpAddress(address.host)) SSL_set_tlsext_host_name(stream->native_handle(), address.host.c_str());
  // Checking the chain alone would accept a certificate that the same CA issued for another host.
  stream->set_verify_callback(ssl::host_name_verification(address.host));
  Connection::TlsStream* tlsRaw = stream.get();
  connection->Wait([&](auto handler) { tlsRaw->async_handshake(ssl::stream_base::client, std::move(handler)); }, ec);
  if (ec == DeadlineExceededCode()) return ConnectError(address.given, ec);
  if (ec) return util::Error("An error occurred trying to connect: " + ec.message(), ec);
  connection->Adopt(std::move(stream));
  return connection;
}

// The deadline's own code: reported like a timed-out connection, so that a
// daemon that does not answer reads as one that is not there.
class DeadlineCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "docker-deadline"; }
  std::string message(int) const override { return "the Docker daemon did not answer in time"; }
  // Makes a code of this category compare equal to errc::timed_out, which is how ConnectError()
  // comes to choose the "Cannot connect" text for it.
  bool equivalent(int, const boost::system::error_condition& condition) const noexcept override {
    return condition == boost::system::errc::timed_out;
  }
};

}  // namespace

void Connection::Close() {
  std::visit(
      [](auto& s) {
        if (!s) return;
        using S = std::decay_t<decltype(*s)>;
        if constexpr (std::is_same_v<S, TlsStream>) {
          // Closes the TCP socket beneath without a TLS shutdown, which could wait for the peer.
          closeSocket(s->next_layer());
#if defined(_WIN32)
        } else if constexpr (std::is_same_v<S, PipeStream>) {
          error_code ignored;
          s->close(ignored);
#endif
        } else {
          closeSocket(*s);
        }
      },
      stream_);
}

// Categories are compared by address, so there must be a single instance. The value is 1 because 0
// would read as success.
error_code DeadlineExceededCode() {
  static const DeadlineCategory category;
  return error_code(1, category);
}

void Connection::Cancel() {
  // Set before lookup_ is examined: either this call finds the lookup, or LookUp() finds the flag
  // after storing it.
  cancelled_ = true;
  // The thread in Wait() runs the context and so the close; the close is
  // never run concurrently with I/O.
  asio::post(*context_, [this] { Close(); });
  std::lock_guard hold(lookupLock_);
  if (lookup_) lookup_->Cancel();
}

util::Result<util::NameLookup::Addresses> Connection::LookUp(const std::string& host, const std::string& service) {
  auto lookup = util::NameLookup::Start(host, service);
  {
    std::lock_guard hold(lookupLock_);
    lookup_ = lookup;
  }
  // A Cancel() that came before lookup_ was set did not see it.
  if (cancelled_) lookup->Cancel();
  // Waits without the lock, since Cancel() needs it to reach the lookup.
  auto found = lookup->Wait(deadline_);
  {
    std::lock_guard hold(lookupLock_);
    lookup_.reset();
  }
  // Gives a lookup that ran out of time the same code as any other operation past the deadline.
  if (!found && found.error().Code() == asio::error::timed_out) return util::Error::FromCode(DeadlineExceededCode());
  return found;
}

void Connection::finish(bool& done, error_code& ec) {
  // A context that ran out of work stays stopped, and run_one() would return 0 at once without
  // this.
  context_->restart();
  if (deadline_ == Clock::time_point::max()) {
    while (!done && context_->run_one() > 0) {
    }
  } else {
    while (!done && context_->run_one_until(deadline_) > 0) {
    }
  }
  if (done) {
    // The operation may succeed just as Cancel() is called; it still counts as cancelled, so the
    // caller does not carry on.
    if (cancelled_ && !ec) ec = asio::error::operation_aborted;
    return;
  }
  // Past the deadline (or out of work): abort the operation and let its
  // handler run before the caller's frame goes.
  Close();
  context_->restart();
  while (!done && context_->run_one() > 0) {
  }
  // Replaces the error that the close gave the handler, so that callers can tell a passed deadline
  // from a cancellation. The cancellation wins when both apply.
  ec = cancelled_ ? error_code(asio::error::operation_aborted) : DeadlineExceededCode();
}

util::Error ConnectError(const std::string& host, const error_code& ec) {
  using boost::system::errc::errc_t;
  // These are portable conditions, so each system's own codes match them. A missing unix socket
  // file gives the "Cannot connect" text, while a denied permission gives the other one with its
  // cause.
  if (ec == errc_t::connection_refused || ec == errc_t::no_such_file_or_directory || ec == errc_t::timed_out) {
    return util::Error("Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?", ec);
  }
  return util::Error("An error occurred trying to connect: " + ec.message(), ec);
}

util::Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::string& certPath) {
  namespace fs = std::filesystem;
  auto file = [&](const char* name) { return (fs::path(certPath) / name).string(); };
  const std::string ca = file("ca.pem"), cert = file("cert.pem"), key = file("key.pem");
  for (const auto& path : {ca, cert, key}) {
    std::error_code fsError;
    // Also false when the check itself fails, for instance in a folder that may not be searched;
    // the file is then reported as missing.
    if (!fs::exists(path, fsError)) {
      return unreadable("Could not read TLS file", path,
                        make_error_code(boost::system::errc::no_such_file_or_directory));
    }
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  context->load_verify_file(ca, ec);
  if (ec) return unreadable("Could not read CA certificate", ca, ec);
  context->use_certificate_chain_file(cert, ec);
  if (ec) return unreadable("Could not load X509 key pair from", cert, ec);
  // Loaded after the certificate, because OpenSSL compares the two here and a key that does not
  // belong to it fails.
  context->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) return unreadable("Could not load X509 key pair from", key, ec);
  // Without this an OpenSSL client completes the handshake even when the certificate does not
  // verify.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

util::Result<std::unique_ptr<Connection>> Dial(const DaemonAddress& address,
                                               const std::shared_ptr<ssl::context>& tls,
                                               Connection::Clock::time_point deadline,
                                               const std::shared_ptr<Canceller>& canceller) {
  // The hint of 1 says that one thread at a time runs the context; other threads may still post to
  // it, as Cancel() does.
  auto context = std::make_unique<asio::io_context>(1);
  switch (address.kind) {
    case DaemonAddress::Kind::kTcp:
      return dialTcp(std::move(context), address, tls, deadline, canceller);
    case DaemonAddress::Kind::kUnix: {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
      error_code ec;
      asio::local::stream_protocol::endpoint endpoint;
      try {
        endpoint = asio::local::stream_protocol::endpoint(address.path);
      } catch (const boost::system::system_error& e) {  // a path longer than a socket address holds
        return ConnectError(address.given, e.code());
      }
      auto socket = std::make_unique<Connection::UnixStream>(*context);
      Connection::UnixStream* raw = socket.get();
      auto connection = std::make_unique<Connection>(std::move(context), std::move(socket), deadline);
      connection->Enrol(canceller);
      connection->Wait([&](auto handler) { raw->async_connect(endpoint, std::move(handler)); }, ec);
      if (ec) return ConnectError(address.given, ec);
      return connection;
#else
      return util::Error("unix hosts are not supported on this system: " + address.given);
#endif
    }
    case DaemonAddress::Kind::kNamedPipe: {
#if defined(_WIN32)
      auto pipe = std::make_unique<Connection::PipeStream>(*context);
      // The pipe is opened before a Connection exists to run a wait, so the deadline is passed in
      // directly.
      if (error_code ec = OpenNamedPipe(*pipe, address.path, deadline)) return ConnectError(address.given, ec);
      auto connection = std::make_unique<Connection>(std::move(context), std::move(pipe), deadline);
      connection->Enrol(canceller);
      return connection;
#else
      return util::Error("npipe hosts are supported only on Windows: " + address.given);
#endif
    }
  }
  return util::Error("unable to parse docker host `" + address.given + "`");
}

}  // namespace portlark::docker
