# Common settings for every target of the project.
add_library(quenvar_options INTERFACE)
target_compile_options(quenvar_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(QUENVAR_WERROR)
  target_compile_options(quenvar_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports std::variant and std::optional members as "maybe
  # uninitialized" at -O2 where they are not; clang keeps checking real
  # uninitialised reads, and the sanitizer builds run every test.
  target_compile_options(quenvar_options INTERFACE -Wno-maybe-uninitialized)
  # At -O3 (a plain Release build) g++ 12 reports a false -Wrestrict inside
  # libstdc++'s own std::string concatenation (GCC bug 105329); clang has no
  # such warning and checks the same code.
  target_compile_options(quenvar_options INTERFACE -Wno-restrict)
endif()
target_include_directories(quenvar_options INTERFACE
  ${PROJECT_SOURCE_DIR}/server/src
  ${PROJECT_BINARY_DIR}/server/src/gen)
target_compile_definitions(quenvar_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(QUENVAR_SANITIZE)
  add_compile_options(-fsanitize=${QUENVAR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUENVAR_SANITIZE})
  if(QUENVAR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 warns that ThreadSanitizer does not model the atomic_thread_fence
    # in Asio's handler invocation; Asio hands handlers between threads under
    # a mutex, which it does see.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(QUENVAR_FUZZ)
  # Coverage instrumentation for every library the fuzzers link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# quenvar_library(NAME SOURCES ... DEPS ...)
function(quenvar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC quenvar_options ${ARG_DEPS})
endfunction()

# quenvar_test(NAME SOURCES ... DEPS ... [LABELS ...] [FIXTURES ...] [ENV ...])
# A GoogleTest executable whose tests CTest discovers one by one.
function(quenvar_test name)
  if(NOT QUENVAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;FIXTURES;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quenvar_options ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # List-valued properties (ENVIRONMENT, LABELS, ...) do not survive
  # gtest_discover_tests' PROPERTIES (their items get split into separate
  # arguments), so a second include file, read after the discovered tests,
  # sets them with their values bracket-quoted.
  set(env "QUENVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUENVAR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(QUENVAR_SANITIZE MATCHES "thread")
    string(APPEND env ";TSAN_OPTIONS=halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  set(props "ENVIRONMENT [==[${env};${ARG_ENV}]==]")
  if(ARG_LABELS)
    string(APPEND props " LABELS [==[${ARG_LABELS}]==]")
  endif()
  if(ARG_FIXTURES)
    string(APPEND props " FIXTURES_REQUIRED [==[${ARG_FIXTURES}]==]")
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Fuzzers run for a bounded time as CTest entries of the fuzz build.
set(QUENVAR_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzzer runs under CTest")
# Each starts from its seed directory (build/fuzz/seeds/NAME, see
# quenvar_fuzz_seed), where it also keeps what it finds.
function(quenvar_fuzz_test name)
  if(QUENVAR_FUZZ)
    set(seeds "${PROJECT_BINARY_DIR}/fuzz/seeds/${name}")
    file(MAKE_DIRECTORY "${seeds}")
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${QUENVAR_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
        "${seeds}")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# quenvar_fuzz_seed(FUZZER NAME TEXT): a seed input the fuzzer starts from,
# written at configure time (so that long, repetitive inputs need no file in
# the tree).
function(quenvar_fuzz_seed fuzzer name text)
  if(QUENVAR_FUZZ)
    file(WRITE "${PROJECT_BINARY_DIR}/fuzz/seeds/${fuzzer}/${name}" "${text}")
  endif()
endfunction()

# quenvar_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only
# with QUENVAR_FUZZ (clang). Without it the sources are an object library
# left out of the default build, only so that the compile database holds
# them (with their flags) for clang-tidy.
function(quenvar_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUENVAR_FUZZ)
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE quenvar_options ${ARG_DEPS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE quenvar_options ${ARG_DEPS})
  quenvar_fuzz_test(${name})
endfunction()

# quenvar_benchmark(NAME SOURCES ... DEPS ...)
function(quenvar_benchmark name)
  if(NOT QUENVAR_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quenvar_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

