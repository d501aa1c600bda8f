// What the connection pair tests share: the copy paths they run over, a
// byte stream both ends can produce, and a balancer piping to one endpoint.
#pragma once

#include "balancer/balancer.h"
#include "forwarding/pair_settings.h"

#include "support/loopback.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace portlark::balancer::pairtest {

using namespace std::chrono_literals;
using testing::Conn;
using testing::End;
using testing::Eventually;
using testing::RunningBalancer;
using testing::TestListener;

enum class CopyPath { kSplice, kBuffered };

inline std::string pathName(const ::testing::TestParamInfo<CopyPath>& info) {
  return info.param == CopyPath::kSplice ? "Splice" : "Buffered";
}

// A deterministic byte stream that both ends can produce on their own, so
// 100 MB can be checked without holding it.
// Pieces of any size follow on from each other.
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed | 1) {}
  void Fill(std::string& piece) {
    for (char& byte : piece) {
      if (used_ == 8) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        word_ = state_;
        used_ = 0;
      }
      byte = static_cast<char>(word_ >> (8 * used_++));
    }
  }

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int used_ = 8;
};

inline std::string pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  Stream(seed).Fill(s);
  return s;
}

// One client connected through the balancer to one accepted endpoint side.
struct Piped {
  Conn client;
  Conn backend;
};

inline void expectExchange(Piped& p) {
  ASSERT_TRUE(p.client.SendAll("ping"));
  EXPECT_EQ(p.backend.Read(4), "ping");
  ASSERT_TRUE(p.backend.SendAll("pong"));
  EXPECT_EQ(p.client.Read(4), "pong");
}

class ConnectionPairTest : public ::testing::TestWithParam<CopyPath> {
 protected:
  void SetUp() override {
    util::IgnoreBrokenPipe();
    UseBufferedCopyForTesting(GetParam() == CopyPath::kBuffered);
    lb_ = std::make_unique<RunningBalancer>(Endpoints({backend_.Endpoint("b")}));
    ASSERT_TRUE(lb_->Listening());
    testing::ReadyEveryLoop((*lb_)->Pool());
  }
  void TearDown() override {
    lb_.reset();
    UseBufferedCopyForTesting(false);
  }

  Piped connect() {
    Piped p;
    p.client = Conn::Dial(lb_->Port());
    p.backend = backend_.Accept();
    EXPECT_TRUE(p.client.valid() && p.backend.valid());
    return p;
  }

  testing::LogCapture log_;
  TestListener backend_;
  std::unique_ptr<RunningBalancer> lb_;
};

}  // namespace portlark::balancer::pairtest
