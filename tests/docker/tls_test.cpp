// DOCKER_CERT_PATH: the client presents its certificate and accepts only a
// daemon whose certificate is signed by ca.pem and names the host it dialled.
// The certificates are made for each run with the openssl command.
#include "docker/client.h"
#include "docker/host.h"
#include "support/portable.h"
#include "support/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace portlark::docker {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
// Awaited operations give their error code back as a value instead of throwing, so the coroutines
// below can simply end when a peer goes away or a handshake fails.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A CA, a second CA, daemon certificates and a client certificate.
class Certificates {
 public:
  // Writes a shell script, runs it and keeps whether it succeeded. A failing script does not
  // throw: Ok() tells, and Log() has the script's output.
  Certificates() {
#if defined(_WIN32)
    // The folder must be on Z:, since the drive's two characters are cut off below to get the path
    // the shell uses.
    dir_ = testing::MakeTempDirIn("Z:\\tmp", "portlark-tls");
#else
    dir_ = testing::MakeTempDir("portlark-tls");
#endif
    // The stream is a temporary, so the script is written out and closed before the shell opens
    // it, and binary mode keeps the line ends as they are. With set -e the first failing command
    // ends the script with an error. Each bad certificate has a single thing wrong: "rogue" has
    // the right names but another CA, "elsewhere" the right CA but other names. The client folder
    // gets the three file names the client looks for.
    std::ofstream(dir_ + "/make.sh", std::ios::binary) << R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1-key.pem"; }
ca() { key "$1"; openssl req -x509 -new -key "$1-key.pem" -out "$1.pem" -days 2 -subj "/CN=$1"; }
cert() {  # name, signing CA, subject alternative names, usage
  key "$1"
  openssl req -new -key "$1-key.pem" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$3" "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -CAcreateserial -out "$1-cert.pem" \
    -days 2 -extfile "$1.ext"
}
ca ca
ca other-ca
cert daemon ca "DNS:localhost,IP:127.0.0.1" serverAuth
cert rogue other-ca "DNS:localhost,IP:127.0.0.1" serverAuth
cert elsewhere ca "DNS:other.example,IP:192.0.2.1" serverAuth
cert client ca "DNS:client" clientAuth
mkdir client
cp ca.pem client/ca.pem
cp client-cert.pem client/cert.pem
cp client-key.pem client/key.pem
)";
#if defined(_WIN32)
    // Under Wine the build machine's shell and openssl command make them,
    // in a folder both sides see (Z: is the machine's root). Wine does not
    // follow a program of the machine to its end, so the script leaves its
    // status in a file.
    std::string unixDir = dir_.substr(2);
    // For example, Z:\tmp\x has become \tmp\x and now turns into /tmp/x.
    std::replace(unixDir.begin(), unixDir.end(), '\\', '/');
    // The status is written under another name and then moved into place, so the loop that waits
    // for the file cannot find it half written.
    std::ofstream(dir_ + "/run.sh", std::ios::binary)
        << "sh '" << unixDir << "/make.sh' '" << unixDir << "' >'" << unixDir << "/make.log' 2>&1\n"
        << "echo $? >'" << unixDir << "/status.tmp'\nmv '" << unixDir << "/status.tmp' '" << unixDir << "/status'\n";
    testing::ChildProcess make({"Z:/bin/sh", unixDir + "/run.sh"});
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir_ + "/status") && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream status(dir_ + "/status");
    int code = -1;
    // Both parts are needed. Without a status file, as after the 60 seconds, nothing can be read;
    // and a failed number conversion stores 0, which on its own would look like success.
    ok_ = static_cast<bool>(status >> code) && code == 0;
#else
    std::string command = "sh " + dir_ + "/make.sh " + dir_ + " >" + dir_ + "/make.log 2>&1";
    ok_ = std::system(command.c_str()) == 0;
#endif
  }
  ~Certificates() {
    // The overload with an error code does not throw for a file that cannot be removed, which in a
    // destructor would end the program. The folders that tests make through File() lie in here too
    // and go with it.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool Ok() const { return ok_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/make.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Joins the path without looking whether the file exists; tests also use it to name folders they
  // are about to create.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string ClientDir() const { return dir_ + "/client"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// A daemon that speaks TLS, requires a client certificate signed by the CA
// and answers every request with a network that has one container.
class TlsDaemon {
 public:
  // Port 0 lets the system pick a free port, which Host() reads back. The acceptor is already
  // listening when the constructor returns, so a client may dial at once.
  TlsDaemon(const Certificates& certs, const std::string& name)
      : context_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain_file(certs.File(name + "-cert.pem"));
    context_.use_private_key_file(certs.File(name + "-key.pem"), ssl::context::pem);
    // Clients are checked against ca.pem whichever certificate the daemon itself presents, so
    // "rogue" differs from "daemon" just in what the client sees.
    context_.load_verify_file(certs.File("ca.pem"));
    // With verify_peer alone, a server would let in a client that presents no certificate.
    context_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Spawned before the thread starts, since run() returns at once when there is no work.
    asio::co_spawn(io_, accept(), asio::detached);
    // Started in the constructor's body, when the mutex and the list declared after the thread
    // have been built as well.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must have ended before the members it uses are destroyed. Stopping also abandons a
  // pending accept or a connection half served.
  ~TlsDaemon() {
    io_.stop();
    thread_.join();
  }

  std::string Host(const std::string& name) const {
    return "tcp://" + name + ":" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<std::string> ServedNames() const {
    std::lock_guard lock(mu_);
    return servedNames_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Takes the socket by value, so that the coroutine owns it after the accept loop has moved on to
  // the next connection.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context_);
    // A refused handshake ends here, before anything is recorded. That is why an empty
    // ServedNames() shows that no request came through.
    if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple); ec) co_return;
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, request, kUseTuple); ec) co_return;
    {
      // Recorded before the answer is sent, so a client that has its answer can count on finding
      // the name in the list. A client that sent no server name leaves an empty string.
      std::lock_guard lock(mu_);
      servedNames_.push_back(sni ? sni : "");
    }
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"Containers":{"c1":{}}})";
    // Sets Content-Length, which tells the client where the body ends without waiting for the
    // connection to close.
    response.prepare_payload();
    co_await http::async_write(stream, response, kUseTuple);
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }

  asio::io_context io_;
  ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> servedNames_;  // guarded by mu_: the server name asked for, per request served
};

// The certificates are made once and shared by the whole suite. If that failed, the assertion in
// SetUp() keeps each test body from running and shows the script's output.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->Ok()) << certs_->Log(); }

  static Certificates* certs_;
};
Certificates* TlsTest::certs_ = nullptr;

// Three daemon certificates, each dialled by address and by name, so that both kinds of subject
// alternative name are compared. A refusal must come from the certificate check, and before the
// request is sent.
TEST_F(TlsTest, VerifiesTheDaemon) {
  struct Case {
    std::string name;
    std::string daemonCert;
    std::string dialled;  // host name or address the client dials
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"certificate of our CA naming the address", "daemon", "127.0.0.1", true},
      {"certificate of our CA naming the host", "daemon", "localhost", true},
      {"certificate of another CA", "rogue", "127.0.0.1", false},
      {"certificate of another CA, by name", "rogue", "localhost", false},
      {"certificate naming another host", "elsewhere", "127.0.0.1", false},
      {"certificate naming another host, by name", "elsewhere", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new daemon for each case, so its list of served names starts empty.
    TlsDaemon daemon(*certs_, c.daemonCert);
    auto client = Client::New(Config{daemon.Host(c.dialled), "1.41", certs_->ClientDir()});
    // Creating the client succeeds even where the daemon will be refused; the certificate is
    // judged when the first request connects.
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto inspect = (*client)->NetworkInspectById("n1");
    if (c.accepted) {
      ASSERT_TRUE(inspect.ok()) << inspect.error().Message();
      EXPECT_EQ(inspect->containers, std::vector<std::string>{"c1"});
      // The name is sent for the daemon to choose its certificate; an
      // address is not a server name.
      EXPECT_EQ(daemon.ServedNames(), std::vector<std::string>{c.dialled == "localhost" ? "localhost" : ""});
    } else {
      ASSERT_FALSE(inspect.ok());
      EXPECT_THAT(inspect.error().Message(), ::testing::StartsWith("An error occurred trying to connect: "));
      EXPECT_THAT(inspect.error().Message(), ::testing::HasSubstr("certificate verify failed"));
      EXPECT_TRUE(daemon.ServedNames().empty());
    }
  }
}

TEST_F(TlsTest, ADaemonWithoutTlsIsNotTalkedTo) {
  // A plain TCP listener that answers in clear text: the handshake fails.
  asio::io_context io;
  // Listening before the thread runs, so the client's connection can wait in the queue until it is
  // accepted.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread plain([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) return;
    // Sent without reading what the client said. Plain HTTP text is no TLS record, so the client's
    // handshake cannot go on.
    std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(answer), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });
  auto client = Client::New(
      Config{"tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "1.41", certs_->ClientDir()});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto inspect = (*client)->NetworkInspectById("n1");
  plain.join();
  ASSERT_FALSE(inspect.ok());
  EXPECT_THAT(inspect.error().Message(), ::testing::StartsWith("An error occurred trying to connect: "));
}

// Each round builds a folder with two of the three files and expects the error to name the third.
// The files are read while the client is created, so no daemon is started for this.
TEST_F(TlsTest, MissingClientFilesFailTheCreation) {
  for (const char* missing : {"ca.pem", "cert.pem", "key.pem"}) {
    SCOPED_TRACE(missing);
    std::string dir = certs_->File(std::string("without-") + missing);
    std::filesystem::create_directories(dir);
    for (const char* file : {"ca.pem", "cert.pem", "key.pem"}) {
      if (std::string(file) != missing) {
        std::filesystem::copy_file(certs_->ClientDir() + "/" + file, dir + "/" + file,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    auto client = Client::New(Config{"tcp://127.0.0.1:2376", "1.41", dir});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), "Could not read TLS file " + (std::filesystem::path(dir) / missing).string() +
                                            ": No such file or directory");
  }
}

// DOCKER_TLS_VERIFY without DOCKER_CERT_PATH: the Docker client's own
// folder, .docker in the home folder, and never a request in clear text.
TEST_F(TlsTest, VerifyWithoutCertPathUsesTheHomeFolder) {
  static constexpr const char* kNames[] = {"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH",
                                           "DOCKER_TLS_VERIFY", kHomeVariable};
  // An unset variable is kept as nullopt, apart from one that is set but empty, so that it can be
  // unset again. The values are copied because later changes to the environment may invalidate
  // what getenv returned.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>>& saved;
    // Runs also when a fatal assertion leaves the test early, so the changed variables do not leak
    // into later tests.
    ~Restore() {
      for (const auto& [name, value] : saved) testing::SetEnv(name, value);
    }
  } restore{saved};

  struct Case {
    const char* name;
    bool withFiles;  // the home folder's .docker holds the client's files
  };
  const Case cases[] = {{"files in ~/.docker", true}, {"no ~/.docker", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = certs_->File(std::string("home-") + (c.withFiles ? "with" : "without"));
    std::filesystem::create_directories(home);
    if (c.withFiles) {
      std::filesystem::copy(certs_->ClientDir(), std::filesystem::path(home) / ".docker",
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
    // Started in both cases, so that a failure without the files cannot be put down to a missing
    // daemon.
    TlsDaemon daemon(*certs_, "daemon");
    testing::SetEnv("DOCKER_HOST", daemon.Host("127.0.0.1"));
    testing::SetEnv("DOCKER_API_VERSION", "1.41");
    testing::SetEnv("DOCKER_CERT_PATH", std::nullopt);
    testing::SetEnv("DOCKER_TLS_VERIFY", "1");
    testing::SetEnv(kHomeVariable, home);
    auto client = Client::FromEnvironment();
    // The client must not fall back to clear text when the folder is missing: creation itself
    // fails, naming ca.pem in the home folder's .docker.
    if (!c.withFiles) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Message(), "Could not read TLS file " +
                                              (std::filesystem::path(home) / ".docker" / "ca.pem").string() +
                                              ": No such file or directory");
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto inspect = (*client)->NetworkInspectById("n1");
    ASSERT_TRUE(inspect.ok()) << inspect.error().Message();
    EXPECT_EQ(inspect->containers, std::vector<std::string>{"c1"});
    // The daemon records a request only after a handshake that required a client certificate, so
    // one entry shows that the files from the home folder were used.
    EXPECT_EQ(daemon.ServedNames().size(), 1u);
  }
}

}  // namespace
}  // namespace portlark::docker
