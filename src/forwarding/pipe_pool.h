// Pipes for splice(2), lent to a copy direction only while bytes are in
// flight, so that idle connection pairs hold no descriptors beyond their two
// sockets. Only the Linux event loop splices (pipe_pool_linux.cpp).
#pragma once

#include <cstddef>

namespace portlark::balancer {

// One pipe, owned by one copy direction at a time. Closing is the
// destructor's job; a pipe goes back to the pool only through releasePipe.
// Made only by acquirePipe, which counts it against the limit.
class Pipe {
 public:
  Pipe() = default;
  Pipe(int readEnd, int writeEnd, size_t capacity) : read_(readEnd), write_(writeEnd), capacity_(capacity) {}
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  ~Pipe();

  explicit operator bool() const { return read_ >= 0; }
  int ReadEnd() const { return read_; }
  int WriteEnd() const { return write_; }
  // Bytes the pipe holds at most.
  size_t Capacity() const { return capacity_; }

 private:
  void close();

  int read_ = -1;
  int write_ = -1;
  size_t capacity_ = 0;
};

// Free pipes kept by each thread; more are closed when given back.
inline constexpr size_t kPipePoolMaxFree = 16;

// A pipe from the calling thread's pool, or a new one; an empty Pipe when
// the system gives none (for example, out of descriptors) or as many pipes
// as SetPipeLimit allows are open, pooled ones included.
Pipe acquirePipe();

// Caps the pipes open at once in the process; unbounded until called.
void SetPipeLimit(size_t pipes);

// Gives an empty pipe back to the calling thread's pool. A pipe that may
// still hold bytes must be destroyed instead.
void releasePipe(Pipe&& pipe);

}  // namespace portlark::balancer
