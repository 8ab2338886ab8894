#pragma once
// A test portal over HTTPS on 127.0.0.1 that the portal client trusts, for one test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "agent/src/portal/client.hpp"
#include "testing/portal/test_portal.hpp"

namespace zodazador::testing {

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy from the environment must not carry loopback requests elsewhere.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      unsetenv(v);
    }
    auto started = TestPortal::start();
    ASSERT_TRUE(started) << started.error().to_string();
    portal_ = std::move(*started);
    portal::set_default_ca_file(portal_->ca_file());
  }
  void TearDown() override {
    if (portal_) {
      portal_->stop();
      EXPECT_THAT(portal_->problems(), ::testing::IsEmpty());
    }
    portal::set_default_ca_file(std::nullopt);
  }

  // A client of the test portal with a short time-out.
  portal::Portal client(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return portal::make_client(portal_->url(), {timeout, portal_->ca_file()});
  }

  std::unique_ptr<TestPortal> portal_;
};

}  // namespace zodazador::testing
