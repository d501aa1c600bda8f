// Where the daemon listens, read from a DOCKER_HOST value.
#pragma once

#include "util/result.h"

#include <string>

namespace portlark::docker {

#if defined(_WIN32)
inline constexpr const char* kDefaultHost = "npipe:////./pipe/docker_engine";
inline constexpr const char* kHomeVariable = "USERPROFILE";
#else
inline constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
inline constexpr const char* kHomeVariable = "HOME";
#endif

struct DaemonAddress {
  enum class Kind { kUnix, kTcp, kNamedPipe };
  Kind kind = Kind::kUnix;
  std::string given;     // the value as written; the "Cannot connect" text shows it
  std::string path;      // socket or pipe path (kUnix, kNamedPipe)
  std::string host;      // kTcp: name or address, without brackets
  std::string port;      // kTcp
  std::string basePath;  // kTcp: a path prefix before "/v<version>", without the trailing "/"
};

// "unix:///path" (not on Windows), "tcp://host[:port][/prefix]" and, on
// Windows only, "npipe:////./pipe/name". Without a port, tcp uses 2375, or 2376 with TLS.
// A value without "://" fails with "unable to parse docker host `<value>`".
util::Result<DaemonAddress> ParseHost(const std::string& value, bool tls);

// The folder of the TLS files (ca.pem, cert.pem, key.pem), from the values of
// DOCKER_CERT_PATH, DOCKER_TLS_VERIFY and the home folder (kHomeVariable):
// the cert path when set; else, when DOCKER_TLS_VERIFY is set to anything
// (as the Docker client reads it), the client's default folder ".docker" in
// the home folder; else empty, for no TLS. Asked for verified TLS with no
// home folder to look in, it fails rather than talk in clear text.
util::Result<std::string> TlsFolder(const std::string& certPath, const std::string& tlsVerify,
                                    const std::string& home);

}  // namespace portlark::docker
