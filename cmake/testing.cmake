# Test conventions shared by every program.
#
# add_unit_tests(<prefix> <libs...>): every tests/*_test.cpp of the calling folder is its own test
# program <build>/tests/<prefix>_<name> and its own ctest entry of that name, run in a process of
# its own, so one failing test file never stops the others. To save a link step per file, the
# files are linked together into one executable per call, <build>/tests/<prefix>_unit_tests, and
# each <prefix>_<name> is a link to it that runs only the tests of <name>.cpp
# (testing/support/unit_test_main.cpp). The per-file target <prefix>_<name> is the object library
# of that file: compile definitions and libraries given to it reach its object and the shared
# link. A file that defines main() or that must not share a process image with the others is an
# executable of its own (cmake/unit_test_alone.cmake). Test fixture classes of one name in two
# files of a program clash there (GoogleTest fails the second file's tests): name them apart, and
# keep file-local helpers in an anonymous namespace. A folder whose tests need a namespace of
# their own sets UNIT_TEST_RUNNER (a command prefix) first. Shared C++ test helpers live in
# testing/support/ (#include "testing/support/temp_dir.h").
#
# The files of a call compile in batches (CMake's unity build, UNIT_TEST_BATCH_SIZE files to a
# unit), so GoogleTest's and the program's headers are read and their templates instantiated once
# per batch. Files whose targets were given the same settings share batches; a file given settings
# of its own compiles alone, as does one listed in UNIT_TEST_UNBATCHED (or every file of a program
# listed there). The files of a batch are one unit: their file-local names (anonymous namespaces,
# static functions, fixtures, namespace-scope using-directives) must not meet, and a file must not
# leave a macro defined. -DUNIT_TEST_BATCH=OFF compiles every file alone (an edit of one test file
# then recompiles that file only).
#
# add_blackbox_tests(<prefix>): every tests/test_*.py of the calling folder runs under pytest inside
# its own mount and network namespace (testing/nsrun), with BIN_DIR naming the built programs and
# testing/ on PYTHONPATH for the emulators and fixtures.

include(${CMAKE_CURRENT_LIST_DIR}/unit_test_alone.cmake)
option(UNIT_TEST_BATCH "Compile the unit-test sources of a program in batches" ON)
# 0: all the files of a program that share their settings are one unit. Every further unit parses
# GoogleTest, the program's headers and the libraries under them again and instantiates their
# templates again, which took most of the tests' compile time in batches of eight.
set(UNIT_TEST_BATCH_SIZE 0 CACHE STRING "Unit-test sources compiled together in one batch (0: all)")

# Test sources compile at -O0: they are mostly GoogleTest macros, which optimisation only slows to
# compile (the code under test, in the core library, keeps the build's level). A program whose
# tests compile in several units shares one precompiled GoogleTest header among them (see
# _unit_test_units). A program whose headers pull in heavy libraries (nlohmann-json, Boost,
# protobuf) names them in UNIT_TEST_EXTRA_PCH before add_unit_tests, so that header holds them too.
set(UNIT_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory> <functional>
    <chrono> <thread> <map> <sstream> <fstream>)
set(TEST_PCH_SOURCE ${CMAKE_BINARY_DIR}/test_pch.cpp)
if(NOT EXISTS ${TEST_PCH_SOURCE})
  file(WRITE ${TEST_PCH_SOURCE} "")
endif()

# The main() of every program's combined unit-test executable, compiled once.
if(NOT FUZZ AND NOT TARGET unit_test_main)
  add_library(unit_test_main STATIC ${TESTING_DIR}/support/unit_test_main.cpp)
  set_target_properties(unit_test_main PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(unit_test_main PRIVATE -O0)
  target_link_libraries(unit_test_main PRIVATE GTest::gtest)
endif()

function(add_unit_tests prefix)
  if(FUZZ)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)

  set(combined ${prefix}_unit_tests)
  set(shared_names)
  set(alone)
  set(links)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    # A main() of its own cannot share the executable.
    file(STRINGS ${src} own_main REGEX "^[ \t]*int[ \t]+main[ \t]*\\(")
    if(own_main OR target IN_LIST UNIT_TEST_ALONE)
      add_executable(${target} ${src})
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      target_link_libraries(${target} PRIVATE GTest::gtest_main)
      # Where a build folder had the link to the shared executable, the linker must not write
      # through it.
      add_custom_command(TARGET ${target} PRE_LINK COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/tests/${target})
      set(command $<TARGET_FILE:${target}>)
      list(APPEND alone ${target})
    else()
      add_library(${target} OBJECT ${src})
      # Compiled for the executable (PIE), as the precompiled header is.
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${target} PRIVATE -fPIE)
      list(APPEND shared_names ${name})
      list(APPEND links ${CMAKE_BINARY_DIR}/tests/${target})
      set(command ${CMAKE_BINARY_DIR}/tests/${target})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock Threads::Threads)
    # Shared test helpers: #include "testing/support/<name>.h".
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -O0)
    add_test(NAME ${target} COMMAND ${UNIT_TEST_RUNNER} ${command})
    # A unit test that starts a peer process waits for it by the build's factor too
    # (testing/support/peer_process.h).
    set_tests_properties(${target} PROPERTIES TIMEOUT 300 ENVIRONMENT "TEST_BUILD_SCALE=${TEST_BUILD_SCALE};${TEST_LOG_ENV}")
  endforeach()
  if(shared_names)
    # The shared main() reads the program's prefix and test sources from this file.
    string(REPLACE ";" "," source_list "${shared_names}")
    set(list_source ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_unit_test_list.cpp)
    file(CONFIGURE OUTPUT ${list_source} CONTENT
         "extern const char unit_test_prefix[] = \"${prefix}_\";\nextern const char unit_test_sources[] = \"${source_list}\";\n")
    add_executable(${combined} ${list_source})
    set_target_properties(${combined} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests UNITY_BUILD OFF)
    target_link_libraries(${combined} PRIVATE unit_test_main ${ARGN} GTest::gtest GTest::gmock Threads::Threads)
    set(link_commands)
    foreach(name IN LISTS shared_names)
      # Linking an object library puts its object in the executable, with its libraries.
      target_link_libraries(${combined} PRIVATE ${prefix}_${name})
      list(APPEND link_commands COMMAND ${CMAKE_COMMAND} -E create_symlink ${combined}
           ${CMAKE_BINARY_DIR}/tests/${prefix}_${name})
    endforeach()
    add_custom_command(TARGET ${combined} POST_BUILD ${link_commands} BYPRODUCTS ${links} VERBATIM)
  endif()
  # The batches and the precompiled header are made once the folder has given the per-file targets
  # their settings.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _unit_test_units [[${prefix}]] [[${shared_names}]] [[${alone}]] [[${ARGN}]] [[${UNIT_TEST_EXTRA_PCH}]])")
endfunction()

# Batches the shared files (when UNIT_TEST_BATCH is on), then gives every compile unit of the
# program's tests one precompiled GoogleTest header, built once with the same flags as the units
# that reuse it. Building it costs about as much as parsing the headers twice, so a program whose
# tests compile in fewer than UNIT_TEST_PCH_MIN units goes without.
set(UNIT_TEST_PCH_MIN 3 CACHE STRING "Fewest test compile units of a program that share a precompiled header")
function(_unit_test_units prefix shared_names alone libs extra_pch)
  set(units)
  if(shared_names AND UNIT_TEST_BATCH AND NOT prefix IN_LIST UNIT_TEST_UNBATCHED)
    _unit_test_batches(${prefix} "${shared_names}")
    set(units ${batched_units})
  else()
    foreach(name IN LISTS shared_names)
      list(APPEND units ${prefix}_${name})
    endforeach()
  endif()
  list(APPEND units ${alone})
  list(LENGTH units count)
  if(count LESS UNIT_TEST_PCH_MIN)
    return()
  endif()
  set(pch ${prefix}_test_pch)
  add_library(${pch} OBJECT ${TEST_PCH_SOURCE})
  set_target_properties(${pch} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${pch} PRIVATE ${libs} GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${pch} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${pch} PRIVATE -O0)
  # Executables compile as PIE; the header must be built the same way to be usable.
  set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${pch} PRIVATE -fPIE)
  target_precompile_headers(${pch} PRIVATE ${UNIT_TEST_PCH_HEADERS} ${extra_pch})
  foreach(unit IN LISTS units)
    target_precompile_headers(${unit} REUSE_FROM ${pch})
  endforeach()
endfunction()

# Moves the sources of a program's shared unit tests into batch targets <prefix>_unit_batch<N>, one
# per set of per-file settings held by two files or more. The per-file object library keeps its
# settings and libraries (they still reach the shared link) but no longer compiles its source.
function(_unit_test_batches prefix names)
  set(placeholder ${CMAKE_BINARY_DIR}/unit_test_batched.h)
  if(NOT EXISTS ${placeholder})
    file(WRITE ${placeholder} "// The test source of this target compiles in a batch of its program.\n")
  endif()
  set(properties COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
  set(groups)
  set(units)
  foreach(name IN LISTS names)
    set(target ${prefix}_${name})
    if(target IN_LIST UNIT_TEST_UNBATCHED)
      list(APPEND units ${target})
      continue()
    endif()
    set(settings)
    foreach(property IN LISTS properties)
      get_target_property(value ${target} ${property})
      string(APPEND settings "${property}=${value}\n")
    endforeach()
    string(MD5 group "${settings}")
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
    endif()
    list(APPEND members_${group} ${target})
  endforeach()
  set(index 0)
  foreach(group IN LISTS groups)
    list(LENGTH members_${group} count)
    if(count LESS 2)
      list(APPEND units ${members_${group}})
      continue()
    endif()
    set(batch ${prefix}_unit_batch${index})
    math(EXPR index "${index} + 1")
    set(sources)
    foreach(target IN LISTS members_${group})
      get_target_property(source ${target} SOURCES)
      list(APPEND sources ${source})
      set_property(TARGET ${target} PROPERTY SOURCES ${placeholder})
      set_property(TARGET ${target} PROPERTY LINKER_LANGUAGE CXX)
    endforeach()
    list(GET members_${group} 0 first)
    add_library(${batch} OBJECT ${sources})
    foreach(property IN LISTS properties)
      get_target_property(value ${first} ${property})
      if(value)
        set_property(TARGET ${batch} PROPERTY ${property} ${value})
      endif()
    endforeach()
    # A TEST_F class derives from its file's fixture, often in an anonymous namespace; gcc warns
    # of that only when the fixture comes from an included file, which every file of a batch is.
    target_compile_options(${batch} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    set_target_properties(${batch} PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${UNIT_TEST_BATCH_SIZE})
    target_link_libraries(${prefix}_unit_tests PRIVATE ${batch})
    list(APPEND units ${batch})
  endforeach()
  set(batched_units ${units} PARENT_SCOPE)
endfunction()

# Every black-box test's pytest run and environment. Waits for what should happen stretch by
# TEST_BUILD_SCALE in the sanitizer build, which runs several times slower; testing/time_scale.py,
# loaded first into every run, stretches them further by the cores and the load the test finds.
set(TEST_BUILD_SCALE 1)
if(SANITIZE OR TSAN)
  set(TEST_BUILD_SCALE 3)
endif()
# CTest's limit on one black-box run, only a guard against a hang: the longest (the home
# scenarios) take 5 minutes on 2 cores busy with seven other tests, and the sanitizer build's
# runs three times as long. Each run gets its limit as TEST_HANG_GUARD, so that a hang shows its
# stacks before CTest ends it (testing/time_scale.py).
math(EXPR BLACKBOX_TIMEOUT "600 * ${TEST_BUILD_SCALE}")
# A run whose every case skipped ends with 77 (testing/skipped_run.py): CTest shows it skipped.
set(BLACKBOX_PYTEST /usr/bin/python3 -m pytest -q -p no:cacheprovider -p time_scale -p skipped_run)
set(BLACKBOX_ENVIRONMENT "BIN_DIR=${CMAKE_BINARY_DIR}/bin;TESTING_DIR=${TESTING_DIR};PYTHONPATH=${TESTING_DIR};PYTHONDONTWRITEBYTECODE=1;TEST_BUILD_SCALE=${TEST_BUILD_SCALE};${TEST_LOG_ENV}")

# OWN_PIDS names the files that run in a PID namespace of their own as well: those that look
# through /proc for what a run left, which must not see (or end) what tests beside them run, nor
# take another test's namespace for their own when the kernel gives its number again.
function(add_blackbox_tests prefix)
  if(FUZZ)
    return()
  endif()
  cmake_parse_arguments(BLACKBOX "" "" "OWN_PIDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    set(own_pids)
    if(name IN_LIST BLACKBOX_OWN_PIDS)
      set(own_pids --pid)
    endif()
    add_test(NAME ${target}
             COMMAND ${TESTING_DIR}/nsrun ${own_pids} ${BLACKBOX_PYTEST} ${src})
    # COST: black-box tests take seconds to minutes where most unit tests take less than one; a
    # parallel run starts them first, so no long test is left alone at the end.
    set_tests_properties(${target} PROPERTIES TIMEOUT ${BLACKBOX_TIMEOUT} COST 100 SKIP_RETURN_CODE 77
                         ENVIRONMENT "${BLACKBOX_ENVIRONMENT};TEST_HANG_GUARD=${BLACKBOX_TIMEOUT}")
  endforeach()
endfunction()

# add_benchmarks(<prefix> <libs...>): every bench/*.cpp of the calling folder becomes the target
# <prefix>_<name>, linked with <libs> and Google Benchmark. Benchmarks are built, never run as tests.
option(BUILD_BENCHMARKS "Build the benchmark targets" ON)
function(add_benchmarks prefix)
  if(FUZZ OR NOT BUILD_BENCHMARKS)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(src IN LISTS benches)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    set_target_properties(${prefix}_${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${prefix}_${name} PRIVATE ${ARGN} benchmark::benchmark Threads::Threads)
    # Shared helpers: #include "testing/support/<name>.h".
    target_include_directories(${prefix}_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  endforeach()
endfunction()

# add_fuzz_targets(<prefix> <libs...>): every fuzz/*_fuzz.cpp of the calling folder defines
# LLVMFuzzerTestOneInput over (bytes, length).
# - In a FUZZ build, and in a sanitizer build made with clang, it becomes the libFuzzer program
#   <prefix>_<name> in <build>/fuzz/, part of the target fuzz_all; scripts/fuzz.sh runs each for a
#   bounded time, seeded from fuzz/corpus/<name>/.
# - In every build but FUZZ it becomes the test <prefix>_<name>_replay, which feeds each file of
#   fuzz/corpus/<name>/ (seeds and inputs that once crashed) through the same function, so a fixed
#   crash stays fixed under the normal and the sanitizer builds alike: in a build with the libFuzzer
#   programs their own replay mode, elsewhere a replay program of that name (unless FUZZ_REPLAY is
#   OFF).
if((FUZZ OR FUZZ_PROGRAMS) AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()
# The replay's main(), compiled once for every replay program of the build.
if(NOT FUZZ AND NOT FUZZ_PROGRAMS AND FUZZ_REPLAY AND NOT TARGET fuzz_replay_main)
  add_library(fuzz_replay_main STATIC ${TESTING_DIR}/fuzz_replay_main.cpp)
  set_target_properties(fuzz_replay_main PROPERTIES UNITY_BUILD OFF)
endif()
function(add_fuzz_targets prefix)
  if(NOT FUZZ AND NOT FUZZ_PROGRAMS AND NOT FUZZ_REPLAY)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(name ${src} NAME_WE)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    # The target's source compiles once; the libFuzzer program and the replay link the same object.
    set(input ${prefix}_${name}_input)
    add_library(${input} OBJECT ${src})
    set_target_properties(${input} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${input} PUBLIC ${ARGN} Threads::Threads)
    if(NOT FUZZ)
      # The source is only the harness around the core library, which keeps the build's level:
      # outside the dedicated fuzz build, optimising the harness only slows its compile.
      target_compile_options(${input} PRIVATE -O0)
    endif()
    if(FUZZ OR FUZZ_PROGRAMS)
      set(target ${prefix}_${name})
      add_executable(${target})
      if(FUZZ)
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
      target_link_libraries(${target} PRIVATE ${input})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz UNITY_BUILD OFF)
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${target} ${corpus}\n")
      add_dependencies(fuzz_all ${target})
    endif()
    if(FUZZ_PROGRAMS)
      # The libFuzzer program replays the corpus itself: with -runs=0 it runs every input once and
      # stops, and a crash fails the test with its input saved under fuzz/replay-artifacts/.
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/replay-artifacts)
      add_test(NAME ${target}_replay COMMAND ${target} -runs=0
               -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/replay-artifacts/${target}- ${corpus})
      set_tests_properties(${target}_replay PROPERTIES TIMEOUT 300)
    elseif(NOT FUZZ)
      set(target ${prefix}_${name}_replay)
      add_executable(${target})
      target_link_libraries(${target} PRIVATE ${input} fuzz_replay_main)
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests UNITY_BUILD OFF)
      add_test(NAME ${target} COMMAND ${target} ${corpus})
      set_tests_properties(${target} PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
