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
  // Whether a request of the group that makes or changes something on the
  // Docker host (anything but GET and HEAD) is running: cut short, it may have
  // been carried out or left half done.
  bool ChangeInFlight() const;

  // Counts a changing request as running for its own lifetime; one that
  // only reads counts nothing. Null `canceller`: nothing.
  class Request {
   public:
    Request(Canceller* canceller, bool changes);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    Canceller* counted_;  // null unless counted
  };

 private:
  friend class Connection;
  // Called by a connection as it is made and as it goes. Enrolling after
  // Cancel() cancels the connection at once.
  void enrol(Connection* connection);
  void leave(Connection* connection);

  mutable std::mutex lock_;
  bool cancelled_ = false;             // guarded by lock_
  std::set<Connection*> connections_;  // guarded by lock_; each lives until it leaves
  int changing_ = 0;                   // guarded by lock_; changing requests running
};

}  // namespace portlark::docker
