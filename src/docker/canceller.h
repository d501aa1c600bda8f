// Ends a group of daemon requests from another thread, for a run that stops
// while its requests wait on a daemon that does not answer.
#pragma once

#include <mutex>
#include <set>

namespace portlark::docker {

class Connection;

// A client made with Client::WithCanceller enrols the connection of each
// request here while the request runs. Cancel() ends those requests at once
// and every later one of the group before it is sent; each fails with an
// error that IsCancelled() (client.h) tells. Thread-safe; shared by the
// clients of the group.
class Canceller {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class Connection;
  // Called by a connection as it is made and as it goes. Enrolling after
  // Cancel() cancels the connection at once.
  void enrol(Connection* connection);
  void leave(Connection* connection);

  mutable std::mutex lock_;
  bool cancelled_ = false;             // guarded by lock_
  std::set<Connection*> connections_;  // guarded by lock_; each lives until it leaves
};

}  // namespace portlark::docker
