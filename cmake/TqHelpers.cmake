# Warnings and sanitizers shared by every target of ours.
add_library(tq_warnings INTERFACE)
target_compile_options(tq_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# GCC 12 at -O2 sees Asio's coroutine frames allocated with aligned_alloc and freed by their
# sized operator delete as mismatched; the pair is Asio's own and matches.
# Optimising, it also takes std::variant's moves of strings for reads of uninitialised members;
# such warnings stay visible but do not fail the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tq_warnings INTERFACE -Wno-mismatched-new-delete
                         $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>)
endif()
if(TQ_WERROR)
  target_compile_options(tq_warnings INTERFACE -Werror)
endif()
# Under libFuzzer all of our own code carries coverage instrumentation, not only the targets.
if(TQ_FUZZ)
  target_compile_options(tq_warnings INTERFACE -fsanitize=fuzzer-no-link)
endif()

if(TQ_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TQ_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# tq_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per folder; the repository root is the include root.
function(tq_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE tq_warnings ${A_PRIVATE_DEPS})
endfunction()

# tq_tests(<exe> LABEL <folder> [<more labels>] SOURCES ... [DEPS ...] [E2E])
# A GoogleTest executable whose tests carry the folder label and unit or e2e.
function(tq_tests exe)
  cmake_parse_arguments(A "E2E" "TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  add_executable(${exe} ${A_SOURCES})
  target_link_libraries(${exe} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main tq_warnings)
  if(A_E2E)
    set(kind e2e)
  else()
    set(kind unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    # Listing a large sanitized binary takes seconds on a loaded machine (the default is 5 s).
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    TEST_LIST ${exe}_TESTS)
  # List-valued properties do not survive gtest_discover_tests' PROPERTIES; set them after
  # discovery from an include file of our own.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${exe}_props.cmake)
  file(WRITE ${props}
    "foreach(t IN LISTS ${exe}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABEL};${kind}\" TIMEOUT ${A_TIMEOUT}\n"
    "    ENVIRONMENT \"TQ_SOURCE_DIR=${PROJECT_SOURCE_DIR};TQ_BUILD_DIR=${PROJECT_BINARY_DIR}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# tq_fuzzer(<name> LABEL <folder> SOURCE <file> DEPS ...)
# With TQ_FUZZ (clang) a libFuzzer binary; otherwise a replay binary that runs the
# checked-in corpus fuzz/corpus/<name>/ through the same entry point as a unit test.
function(tq_fuzzer name)
  cmake_parse_arguments(A "" "LABEL;SOURCE" "DEPS" ${ARGN})
  set(target fuzz_${name})
  if(TQ_FUZZ)
    add_executable(${target} ${A_SOURCE})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz looks for build/fuzz/fuzz_<name>.
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  else()
    add_executable(${target} ${A_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz_replay.${name}
             COMMAND ${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "${A_LABEL};unit;fuzz")
  endif()
  target_link_libraries(${target} PRIVATE ${A_DEPS} tq_warnings)
endfunction()

# tq_bench(<name> SOURCES ... DEPS ...): bench/<name> printing its table and goal lines.
function(tq_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} tq_warnings benchmark::benchmark)
endfunction()

# tq_fragment_library(<name> [DEPS ...])
# A library assembled from fragments: every <folder>/*.cmake and <folder>/*/*.cmake file
# (outside tests/) is included with TQ_LIB set to the target, and adds its own sources,
# links and tests with target_sources(${TQ_LIB} ...) and tq_tests. Lets independent
# modules of one library grow side by side.
function(tq_fragment_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB frags CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cmake)
  list(SORT frags)
  if(NOT frags)
    return()
  endif()
  add_library(${name} STATIC)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE tq_warnings)
  set(TQ_LIB ${name})
  foreach(frag ${frags})
    get_filename_component(TQ_FRAG_DIR ${frag} DIRECTORY)
    include(${frag})
  endforeach()
endfunction()

# tq_subdirectories(): adds every immediate subfolder that has a CMakeLists.txt.
macro(tq_subdirectories)
  file(GLOB tq_subdirs_ LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT tq_subdirs_)
  foreach(d ${tq_subdirs_})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endmacro()

# tq_scenarios(<test> SCRIPT <file> [ARGS ...] [WRAPPER <program>] LABELS ... [TIMEOUT s]
#              [ENVIRONMENT ...])
# One group of a cross-process scenario script as one CTest entry, run by Debian's python3 (it
# sees the Debian Python packages the real peers need), inside WRAPPER (a namespace maker) when
# given. Browsers, aiortc and the host program are heavy: one real-peer test at a time, with
# room beside it.
function(tq_scenarios name)
  cmake_parse_arguments(A "" "SCRIPT;WRAPPER;TIMEOUT" "ARGS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${A_WRAPPER} /usr/bin/python3 ${A_SCRIPT} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    RESOURCE_LOCK real-peer PROCESSORS 2 ENVIRONMENT "${A_ENVIRONMENT};NO_COLOR=1")
endfunction()
