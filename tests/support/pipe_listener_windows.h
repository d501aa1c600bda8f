// The server end of a Windows named pipe for the test servers: makes one
// instance of the pipe at a time and hands each client that connects to it
// over as a stream handle, as an acceptor hands over sockets.
#pragma once

#if defined(_WIN32)

#include <boost/asio/io_context.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>

namespace portlark::testing {

class PipeListener {
 public:
  using OnClient = std::function<void(boost::asio::windows::stream_handle)>;

  // Creates the pipe `path` (\\.\pipe\<name>), which must not exist yet, with
  // at most `instances` clients at once (0: no limit). Throws when it
  // cannot.
  PipeListener(boost::asio::io_context& io, std::string path, unsigned instances = 0);
  ~PipeListener();  // Close()
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Starts taking clients on the listener's context; each one is passed to
  // `onClient` there. A new instance is made only once the previous one has
  // a client, so a client that comes in between finds the pipe busy.
  void Start(OnClient onClient);

  // Stops taking clients: the waiting instance is closed, and the pipe is
  // gone once the clients already handed over are closed too. On the
  // listener's context, or before the context runs.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A pipe name that no other test uses: \\.\pipe\portlark-<what>-<pid>-<n>.
std::string UniquePipePath(const std::string& what);

}  // namespace portlark::testing

#endif
