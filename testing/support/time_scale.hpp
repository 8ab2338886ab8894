#pragma once
// Every real-time limit in the tests comes from here. Such a limit only guards against a hang: it
// is never a measurement (those live in bench/), so it is generous, and it grows with the
// machine. A slow, busy or two-core machine sets ZZ_TEST_TIME_SCALE (a positive number, default
// 1) to multiply every limit; a build with the sanitizers multiplies them by kSanitizerFactor on
// top, since instrumented code runs several times slower. CTest's per-test time-out is derived
// from the same two (cmake/test_time.cmake). Tests on virtual time use none of this.

#include <chrono>
#include <cstdlib>

namespace zodazador::test {

#ifndef ZZ_TEST_SANITIZER_FACTOR
#error "ZZ_TEST_SANITIZER_FACTOR comes from cmake/test_time.cmake through zz_testkit: link it"
#endif
inline constexpr double kSanitizerFactor = ZZ_TEST_SANITIZER_FACTOR;

// ZZ_TEST_TIME_SCALE times kSanitizerFactor; a value that is not a positive number counts as 1.
inline double time_scale() {
  static const double scale = [] {
    double s = 1;
    if (const char* v = std::getenv("ZZ_TEST_TIME_SCALE")) {
      char* end = nullptr;
      double parsed = std::strtod(v, &end);
      if (end != v && *end == '\0' && parsed > 0) s = parsed;
    }
    return s * kSanitizerFactor;
  }();
  return scale;
}

// `limit`, as set for an idle machine, on this one. The helpers that take a limit (test::run,
// test::finish, test::run_until, test::eventually) scale it themselves.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(ms.count()) * time_scale()));
}

// The limit of a test body or step (test::run, test::finish) before scaling: twice what the
// slowest end-to-end body takes on an idle machine.
inline constexpr std::chrono::milliseconds kBodyLimit{20'000};

// The limit of one wait for a condition (test::eventually, test::run_until and their kin) before
// scaling.
inline constexpr std::chrono::milliseconds kWaitLimit{20'000};

}  // namespace zodazador::test
