#include "docker/host.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace portlark::docker {
namespace {

util::Error unparsable(const std::string& value) {
  return util::Error("unable to parse docker host `" + value + "`");
}

// The limit of five digits also keeps stoi from overflowing. "65535" and "0" pass, "65536" and
// "+80" do not.
bool isPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
      })) {
    return false;
  }
  return std::stoi(text) <= 65535;
}

// For "[::1]:2376/api/" the authority is "[::1]:2376", the prefix "/api", the host "::1" and the
// port "2376". A prefix of slashes only becomes empty.
util::Result<DaemonAddress> parseTcp(DaemonAddress address, const std::string& rest, bool tls) {
  std::string authority = rest.substr(0, rest.find('/'));
  if (authority.size() < rest.size()) {
    address.basePath = rest.substr(authority.size());
    while (!address.basePath.empty() && address.basePath.back() == '/') address.basePath.pop_back();
  }
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return unparsable(address.given);
    address.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      // Only a port may follow the bracket: "[::1]x" is refused.
      if (after.front() != ':') return unparsable(address.given);
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    // Without a colon, colon is npos and substr takes the whole authority.
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (address.host.empty()) address.host = "localhost";
  // Reached for "host:" as well as "host", so a bare colon also gets the default port.
  if (port.empty()) port = tls ? "2376" : "2375";
  if (!isPort(port)) return util::Error("invalid port in docker host `" + address.given + "`");
  address.port = port;
  return address;
}

}  // namespace

util::Result<DaemonAddress> ParseHost(const std::string& value, bool tls) {
  auto sep = value.find("://");
  if (sep == std::string::npos) return unparsable(value);
  std::string proto = value.substr(0, sep);
  std::string rest = value.substr(sep + 3);
  DaemonAddress address;
  address.given = value;
  if (proto == "unix") {
#if defined(_WIN32)
    // The daemon listens on a named pipe here, never on a unix socket.
    return util::Error("unix sockets are not supported on Windows: " + value);
#endif
    if (rest.empty()) return unparsable(value);
    address.kind = DaemonAddress::Kind::kUnix;
    address.path = rest;
    return address;
  }
  if (proto == "tcp") {
    address.kind = DaemonAddress::Kind::kTcp;
    return parseTcp(std::move(address), rest, tls);
  }
  if (proto == "npipe") {
#if defined(_WIN32)
    if (rest.empty()) return unparsable(value);
    address.kind = DaemonAddress::Kind::kNamedPipe;
    std::replace(rest.begin(), rest.end(), '/', '\\');
    address.path = rest;
    return address;
#else
    return util::Error("npipe hosts are supported only on Windows: " + value);
#endif
  }
  return util::Error("unsupported protocol `" + proto + "` in docker host `" + value + "`");
}

util::Result<std::string> TlsFolder(const std::string& certPath, const std::string& tlsVerify,
                                    const std::string& home) {
  if (!certPath.empty()) return certPath;
  if (tlsVerify.empty()) return std::string();
  if (home.empty()) {
    return util::Error(std::string("DOCKER_TLS_VERIFY is set, but neither DOCKER_CERT_PATH nor ") + kHomeVariable +
                       " names the folder of the TLS files");
  }
  return (std::filesystem::path(home) / ".docker").string();
}

}  // namespace portlark::docker
