# The tests' real-time limits (testing/support/time_scale.hpp) and CTest's per-test time-out grow
# together, from one scale: ZZ_TEST_TIME_SCALE in the environment (default 1; the tests read it
# when they run, CTest's time-out takes it at configure time), times the sanitizers' factor, which
# zz_testkit hands to everything that links it (testing/CMakeLists.txt).

if(ZZ_SANITIZE OR ZZ_SANITIZE_THREAD)
  set(ZZ_TEST_SANITIZER_FACTOR 3)
else()
  set(ZZ_TEST_SANITIZER_FACTOR 1)
endif()

# CMake's arithmetic is whole numbers: a scale of 1.5 counts as 2 here.
set(zz_scale 1)
if("$ENV{ZZ_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
  set(zz_scale ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_3 MATCHES "[1-9]")
    math(EXPR zz_scale "${zz_scale} + 1")
  endif()
  if(zz_scale EQUAL 0)
    set(zz_scale 1)
  endif()
endif()

# Seconds a single test may run before CTest ends it: an outer guard behind the tests' own.
math(EXPR ZZ_TEST_TIMEOUT "300 * ${zz_scale} * ${ZZ_TEST_SANITIZER_FACTOR}")
