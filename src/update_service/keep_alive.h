// The times of TCP keep-alive, which each system takes its own way
// (keep_alive_linux.cpp, keep_alive_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace portlark::balancer {

// Turns keep-alive on for `socket`, its first probe after `idle` without
// traffic and the next ones `idle` apart. Best effort: what the system
// refuses keeps its default (on Linux a first probe after two hours).
void KeepAliveEvery(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle);

}  // namespace portlark::balancer
