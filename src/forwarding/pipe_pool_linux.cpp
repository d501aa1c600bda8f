#include "forwarding/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

namespace portlark::balancer {
namespace {

// Bigger pipes move more per splice call. The size is charged against the
// user's pipe budget (fs.pipe-user-pages-soft, 64 MiB by default), which
// pooled pipes go on using: at 256 KiB some 250 pipes fit in it. Past the
// budget the system refuses the size, and the default one serves.
constexpr int kPipeSize = 256 * 1024;

// Touched only by its own thread: a connection pair stays on one loop.
thread_local std::vector<Pipe> freePipes;

std::atomic<size_t> openPipes{0};
std::atomic<size_t> pipeLimit{static_cast<size_t>(-1)};

}  // namespace

Pipe::Pipe(Pipe&& other) noexcept
    : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    read_ = std::exchange(other.read_, -1);
    write_ = std::exchange(other.write_, -1);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Pipe::~Pipe() { close(); }

void Pipe::close() {
  if (read_ >= 0) openPipes.fetch_sub(1, std::memory_order_relaxed);
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
  read_ = write_ = -1;
  capacity_ = 0;
}

Pipe acquirePipe() {
  if (!freePipes.empty()) {
    Pipe pipe = std::move(freePipes.back());
    freePipes.pop_back();
    return pipe;
  }
  if (openPipes.fetch_add(1, std::memory_order_relaxed) >= pipeLimit.load(std::memory_order_relaxed)) {
    openPipes.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    openPipes.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  return Pipe(fds[0], fds[1], size > 0 ? static_cast<size_t>(size) : 64 * 1024);
}

void SetPipeLimit(size_t pipes) { pipeLimit.store(pipes); }

void releasePipe(Pipe&& pipe) {
  Pipe returned = std::move(pipe);
  if (returned && freePipes.size() < kPipePoolMaxFree) freePipes.push_back(std::move(returned));
  // otherwise `returned` closes here
}

}  // namespace portlark::balancer
