#include "docker/canceller.h"

#include "docker/connection.h"

namespace portlark::docker {

void Canceller::Cancel() {
  std::lock_guard hold(lock_);
  cancelled_ = true;
  // Connection::Cancel only posts the close to the connection's own thread,
  // so holding the lock here blocks nobody for long.
  for (Connection* c : connections_) c->Cancel();
}

bool Canceller::Cancelled() const {
  std::lock_guard hold(lock_);
  return cancelled_;
}

bool Canceller::ChangeInFlight() const {
  std::lock_guard hold(lock_);
  return changing_ > 0;
}

Canceller::Request::Request(Canceller* canceller, bool changes) : counted_(changes ? canceller : nullptr) {
  if (!counted_) return;
  std::lock_guard hold(counted_->lock_);
  ++counted_->changing_;
}

Canceller::Request::~Request() {
  if (!counted_) return;
  std::lock_guard hold(counted_->lock_);
  --counted_->changing_;
}

void Canceller::enrol(Connection* connection) {
  std::lock_guard hold(lock_);
  connections_.insert(connection);
  if (cancelled_) connection->Cancel();
}

void Canceller::leave(Connection* connection) {
  std::lock_guard hold(lock_);
  connections_.erase(connection);
}

}  // namespace portlark::docker
