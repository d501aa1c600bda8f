#include "forwarding/accept_policy.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

namespace portlark::balancer {

AcceptStep AcceptPolicy::StepAfter(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::connection_aborted || ec == error::interrupted || ec == boost::system::errc::protocol_error) {
    return AcceptStep::kRetry;
  }
  if (ec == error::operation_aborted || ec == error::bad_descriptor || ec == error::invalid_argument ||
      ec == error::not_socket || ec == error::operation_not_supported || ec == error::fault) {
    return AcceptStep::kStop;
  }
  return AcceptStep::kBackOff;
}

}  // namespace portlark::balancer
