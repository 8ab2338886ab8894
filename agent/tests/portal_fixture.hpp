#pragma once
// A test portal over HTTPS on 127.0.0.1 that the portal client trusts, for one test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "agent/src/portal/client.hpp"
#include "testing/portal/test_portal.hpp"

namespace zodazador::test {

// A proxy from the environment must not carry loopback requests elsewhere.
inline void clear_proxies() {
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(v);
  }
}

// Starts a test portal and makes new portal clients trust it.
inline std::unique_ptr<TestPortal> start_trusted_portal() {
  clear_proxies();
  auto started = TestPortal::start();
  if (!started) {
    ADD_FAILURE() << started.error().to_string();
    return nullptr;
  }
  portal::set_default_ca_file_for_testing((*started)->ca_file());
  return std::move(*started);
}

// Stops the portal and reports every check its requests failed.
inline void finish_trusted_portal(std::unique_ptr<TestPortal>& p) {
  if (p) {
    p->stop();
    EXPECT_THAT(p->problems(), ::testing::IsEmpty());
  }
  portal::set_default_ca_file_for_testing(std::nullopt);
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_ = start_trusted_portal();
    ASSERT_TRUE(portal_);
  }
  void TearDown() override { finish_trusted_portal(portal_); }

  // A client of the test portal with a short time-out.
  portal::Portal client(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return portal::make_client(portal_->url(), {timeout, portal_->ca_file()});
  }

  std::unique_ptr<TestPortal> portal_;
};

}  // namespace zodazador::test
