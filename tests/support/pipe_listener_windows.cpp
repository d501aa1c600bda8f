/*
 * Serves a named pipe one instance at a time: one step creates the instance, the next waits for a
 * client on it, and the completion handler passes the connected stream to the callback and starts
 * the next round. The state is held jointly by the listener and its pending handlers, so a handler
 * that runs after the listener is gone still finds it. Nothing here takes a lock, so once started
 * the listener must be used on its context.
 */
#include "support/pipe_listener_windows.h"

#include <boost/asio/post.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include <windows.h>

#include <atomic>
#include <stdexcept>

namespace portlark::testing {

namespace asio = boost::asio;
using boost::system::error_code;

struct PipeListener::State : std::enable_shared_from_this<State> {
  asio::io_context& io;
  std::string path;
  unsigned instances;
  OnClient onClient;
  std::unique_ptr<asio::windows::stream_handle> waiting;  // the instance no client has yet
  bool first = true;
  bool closed = false;

  State(asio::io_context& c, std::string p, unsigned n) : io(c), path(std::move(p)), instances(n) {}

  // Makes the next instance; throws on the first, logs nothing later (a
  // failed later instance just ends the listening).
  bool makeInstance() {
    // The first-instance flag makes creation fail when the pipe already exists; later instances
    // join the existing pipe, so they must leave it out.
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE h = ::CreateNamedPipeA(path.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  instances == 0 ? PIPE_UNLIMITED_INSTANCES : instances, 64 * 1024, 64 * 1024, 0,
                                  nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (first) throw std::runtime_error("CreateNamedPipe " + path + ": " + std::to_string(::GetLastError()));
      return false;
    }
    first = false;
    waiting = std::make_unique<asio::windows::stream_handle>(io, h);
    return true;
  }

  void next() {
    // The first round uses the instance the constructor made; later rounds find `waiting` empty
    // and make their own.
    if (closed || (!waiting && !makeInstance())) return;
    auto self = shared_from_this();
    asio::windows::overlapped_ptr op(io, [self](const error_code& ec, std::size_t) { self->connected(ec); });
    BOOL ok = ::ConnectNamedPipe(waiting->native_handle(), op.get());
    DWORD error = ::GetLastError();
    // The call counts as failed although a client is there, and the system will report no
    // completion, so the handler is queued by hand.
    if (!ok && error == ERROR_PIPE_CONNECTED) {
      op.complete(error_code(), 0);  // the client came before the call
    } else if (!ok && error != ERROR_IO_PENDING) {
      op.complete(error_code(static_cast<int>(error), boost::system::system_category()), 0);
    } else {
      // The system now owns the OVERLAPPED until the wait ends; without release() `op` would free
      // it on return.
      op.release();
    }
  }

  void connected(const error_code& ec) {
    if (closed) return;
    // Moved out before the callback, so a Close() from inside it leaves the client's stream open.
    auto client = std::move(waiting);
    if (!ec && client) onClient(std::move(*client));
    // A client that left before it was taken only costs its instance.
    next();
  }
};

PipeListener::PipeListener(asio::io_context& io, std::string path, unsigned instances)
    : state_(std::make_shared<State>(io, std::move(path), instances)) {
  state_->makeInstance();
}

PipeListener::~PipeListener() { Close(); }

void PipeListener::Start(OnClient onClient) {
  state_->onClient = std::move(onClient);
  asio::post(state_->io, [s = state_] { s->next(); });
}

void PipeListener::Close() {
  // Set before the handle is closed: the cancelled wait still runs connected(), which must see it
  // and stop.
  state_->closed = true;
  if (state_->waiting) {
    error_code ignored;
    state_->waiting->close(ignored);
    state_->waiting.reset();
  }
}

std::string UniquePipePath(const std::string& what) {
  static std::atomic<unsigned> counter{0};
  return "\\\\.\\pipe\\portlark-" + what + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace portlark::testing
