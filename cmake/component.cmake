# Every component is one static library built from src/ (modules may be folders) and one test
# executable built from tests/. Sources are globbed so that adding a module needs no CMake edit;
# EXCLUDE leaves out sources another library of the component builds (as the agent's client part).

set(ZZ_PCH_HEADERS
    <algorithm> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
    <vector> <expected> <fmt/format.h> <nlohmann/json.hpp>)

# Targets that precompile the same headers share one precompiled header: each is some hundred
# megabytes in an instrumented debug build, and one per target filled a CI machine's disk. The
# first target to ask for a list builds it; the others reuse it, and a flag that made it unusable
# for them would stop their build (-Winvalid-pch under -Werror) rather than slow it silently.
function(zz_precompile target)
  string(MAKE_C_IDENTIFIER "${ARGN}" key)
  get_property(owner GLOBAL PROPERTY ZZ_PCH_OWNER_${key})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY ZZ_PCH_OWNER_${key} ${target})
  endif()
endfunction()

function(zz_component name)
  cmake_parse_arguments(ARG "ASIO_PCH" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${ARG_EXCLUDE})
  endif()
  set(pch ${ZZ_PCH_HEADERS})
  if(ARG_ASIO_PCH)
    list(APPEND pch <asio.hpp>)
  endif()
  add_library(zz_${name} STATIC ${srcs})
  target_include_directories(zz_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zz_${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS} fmt::fmt
                        nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(zz_${name} PUBLIC ASIO_NO_DEPRECATED ZZ_VERSION="${PROJECT_VERSION}")
  zz_precompile(zz_${name} ${pch})
  set_property(TARGET zz_${name} PROPERTY ZZ_PCH "${pch}")
endfunction()

# One gtest executable per component; test support sources from testing/support come along.
function(zz_component_tests name)
  if(NOT ZZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${name}_tests ${tsrcs})
  target_link_libraries(${name}_tests PRIVATE zz_${name} ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  get_property(pch TARGET zz_${name} PROPERTY ZZ_PCH)
  zz_precompile(${name}_tests ${pch} <gtest/gtest.h> <gmock/gmock.h>)
  # NO_PRETTY_VALUES: a test's name is its case's name, not a byte dump of its parameter that
  # widens every line of the log.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT ${ZZ_TEST_TIMEOUT} NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT ${ZZ_TEST_TIMEOUT}
                                  ENVIRONMENT "ZZ_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
