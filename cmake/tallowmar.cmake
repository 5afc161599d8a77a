# Helpers shared by every folder's CMakeLists.txt.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

set(TALLOWMAR_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# The test configuration compiles the test programs themselves (not the libraries they test) with
# this optimisation level, e.g. -Og: they are not run by users, and -O2 costs them compile time.
set(TALLOWMAR_TEST_OPTIMIZE "" CACHE STRING "Optimisation flag for test programs only (empty: as the build type)")

# The libraries' own optimisation flag, e.g. -Og: empty (the default) leaves them at the build
# type's level, the code users run. -Og compiles a library unit in about 0.7 of the time -O2 takes,
# but the tests then run unoptimised crypto and interpreter code; nothing sets it by default.
set(TALLOWMAR_LIBRARY_OPTIMIZE "" CACHE STRING "Optimisation flag for the libraries (empty: as the build type)")

# tallowmar_library(NAME <target> SOURCES ... [DEPS ...] [PUBLIC_INCLUDE <dir>])
# Headers are included by path from the repository root: #include "libs/base/result.h".
function(tallowmar_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_compile_options(${A_NAME} PRIVATE ${TALLOWMAR_WARNINGS} ${TALLOWMAR_LIBRARY_OPTIMIZE})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# The ctest cost of tests that take a slot of a shared resource, plus a tenth of their deadline: above
# that of any other test (see below).
set(TALLOWMAR_LOCKED_TEST_COST 1000)

# tallowmar_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE name] [CPUS n])
# Under `make test` every test takes one slot of a resource pool (the resource file the Makefile writes
# into the build folder and hands to ctest): by default one of the `cpus` pool, as many slots as
# jobs, so that many run at once; with RESOURCE one of `name`'s few slots instead. RESOURCE is for
# tests that mostly wait on the agents' own timers (a dead member is confirmed after 90 s, a staged
# share parks after 120 s): they run beside the others instead of holding a core while they wait.
# CPUS n takes n slots of the `cpus` pool instead of one, for tests whose peers fail when starved of
# CPU (js-libp2p's AutoNAT server drops requests and connections on a loaded machine).
# One GoogleTest binary; each TEST becomes its own ctest entry so ctest -j spreads them.
function(tallowmar_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;RESOURCE;CPUS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${TALLOWMAR_WARNINGS} ${TALLOWMAR_TEST_OPTIMIZE})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # An empty value does not survive the trip through gtest_discover_tests: `LABELS ""` would take the
  # next word as its value, so a property is passed only when it has one.
  set(extra)
  if(A_LABELS)
    list(APPEND extra LABELS "${A_LABELS}")
  endif()
  # Until ctest has timings of its own (a fresh clone), it starts tests in the order of their cost.
  # Tests that share a few slots queue for them, so that queue goes first (it then runs beside the
  # other tests instead of after them), and within each group the tests given the longest deadlines
  # go first (the longest of them set how long the whole run takes).
  math(EXPR cost "${A_TIMEOUT} / 10")
  if(A_RESOURCE)
    math(EXPR cost "${TALLOWMAR_LOCKED_TEST_COST} + ${cost}")
    list(APPEND extra RESOURCE_GROUPS "${A_RESOURCE}:1" COST ${cost})
  else()
    if(NOT A_CPUS)
      set(A_CPUS 1)
    endif()
    list(APPEND extra RESOURCE_GROUPS "cpus:${A_CPUS}" COST ${cost})
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ${extra})
endfunction()

# The test configuration still checks that the benchmarks compile, but nothing runs them there
# (`make bench` builds its own at the build type's level in build/). With TALLOWMAR_BENCH_CHECK_ONLY
# a benchmark's sources are only parsed and their templates instantiated (cmake/check-only.sh runs
# the compiler with -fsyntax-only), about a third of the time compiling them at -O0 takes, and no
# program is linked; without it TALLOWMAR_BENCH_OPTIMIZE may give their own sources a cheaper level,
# e.g. -O0 (the libraries they link are the same code either way).
option(TALLOWMAR_BENCH_CHECK_ONLY "Only check that the benchmarks compile: no code, no programs" OFF)
set(TALLOWMAR_BENCH_OPTIMIZE "" CACHE STRING "Optimisation flag for benchmark sources only (empty: as the build type)")

# tallowmar_bench(NAME <target> SOURCES ... [DEPS ...]); run by `make bench`, never by ctest.
function(tallowmar_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  if(TALLOWMAR_BENCH_CHECK_ONLY)
    add_library(${A_NAME} OBJECT ${A_SOURCES})
    set_target_properties(${A_NAME} PROPERTIES CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/check-only.sh)
  else()
    add_executable(${A_NAME} ${A_SOURCES})
  endif()
  if(TALLOWMAR_BENCH_OPTIMIZE)
    target_compile_options(${A_NAME} PRIVATE ${TALLOWMAR_BENCH_OPTIMIZE})
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY TALLOWMAR_BENCHES ${A_NAME})
endfunction()

include(GoogleTest)

# The test configuration (`make test`) builds the targets below as unity units of up to 8 sources:
# the Asio, Beast, json and GoogleTest templates their files share are then instantiated and compiled
# once per unit instead of once per file. A target is listed once its files compile together (no two
# define the same file-local name, such as a helper in an anonymous namespace). Generated protobuf
# sources define the same internal tables, so they always compile on their own.
option(TALLOWMAR_UNITY_BUILD "Build the targets of TALLOWMAR_UNITY_TARGETS as unity units" OFF)
set(TALLOWMAR_UNITY_TARGETS
    base ec ec_test frost frost_test cggmp_test p2p_relay_test wasm wasm_fuzz_asan_test
    tl_api_rest tl_crypto tl_ecdsa tl_ecdsa_test tl_main tl_main_wallet tl_network_p2p_test
    tl_maintenance tl_maintenance_test tl_network_registry tl_node tl_node_test tl_nonce_pool tl_protocol_test tl_protocol_signing_test
    tl_protocol_ecdsa_test tl_storage e2e_committee_test e2e_registry_test e2e_ecdsa_test process_test
    startup_wallet_test external_ip_test registry_order_test owner_lookup_test
    cggmp_bench e2e_bench ecdsa_bench startup_bench
    p2p p2p_test p2p_discovery p2p_discovery_test p2p_relay p2p_quic p2p_quic_test cggmp tl_protocol
    tl_crypto_test tl_main_test tl_network_topics_test tl_network_p2p tl_universal_account tl_api_server
    e2e_api_test e2e_owner_test e2e_outsider_test chain_nonce_test
    tl_api_engines tl_tui tl_api_test e2e_refresh_test e2e_engines_test e2e_policy_test e2e_maintenance_test)
function(tallowmar_unity dir)
  if(NOT TALLOWMAR_UNITY_BUILD)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT t IN_LIST TALLOWMAR_UNITY_TARGETS OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    set(generated ${sources})
    list(FILTER generated INCLUDE REGEX "\\.pb\\.cc$")
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    list(FILTER sources EXCLUDE REGEX "\\.pb\\.cc$")
    list(LENGTH sources count)
    if(count LESS 2)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # In a unity unit each source is an included file, so GCC's check for header types that use
    # file-local types fires on every file's own anonymous-namespace types; the normal build keeps it.
    target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    if(generated)
      set_source_files_properties(${generated} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(tallowmar_add_folders)
  set(order libs src tests bench)
  foreach(top IN LISTS order)
    if(top STREQUAL "tests")
      tallowmar_test_support()
    endif()
    file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${top}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      # tests/interop/node_modules and similar never hold our targets.
      if(dir MATCHES "node_modules")
        continue()
      endif()
      if(TALLOWMAR_ONLY)
        list(FIND TALLOWMAR_ONLY ${dir} found)
        if(found EQUAL -1)
          continue()
        endif()
      endif()
      add_subdirectory(${dir})
      tallowmar_unity(${dir})
    endforeach()
  endforeach()
  get_property(benches GLOBAL PROPERTY TALLOWMAR_BENCHES)
  if(benches)
    add_custom_target(benches DEPENDS ${benches})
  endif()
endfunction()

# tallowmar_test_support(): the process harness (tests/process/harness.cpp) and the committee of
# agent processes (tests/e2e/committee.cpp) that a score of test programs and benchmarks start
# agents with, as two libraries compiled once instead of once in every program. Defined before the
# tests/ folders are added (src/main is in by then: the harness knows the agent binary's path when
# the build has one).
function(tallowmar_test_support)
  if(NOT TARGET base OR TARGET tl_test_process_harness)
    return()
  endif()
  set(agent "")
  if(TARGET tallowmar-agent)
    set(agent "$<TARGET_FILE:tallowmar-agent>")
  endif()
  tallowmar_library(NAME tl_test_process_harness SOURCES ${PROJECT_SOURCE_DIR}/tests/process/harness.cpp DEPS base)
  target_compile_definitions(tl_test_process_harness PRIVATE TALLOWMAR_AGENT_BIN="${agent}")
  pkg_check_modules(TEST_SUPPORT_CURL REQUIRED IMPORTED_TARGET libcurl)
  find_package(nlohmann_json REQUIRED)
  tallowmar_library(NAME tl_test_committee SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/committee.cpp
    DEPS tl_test_process_harness base PkgConfig::TEST_SUPPORT_CURL nlohmann_json::nlohmann_json)
endfunction()
