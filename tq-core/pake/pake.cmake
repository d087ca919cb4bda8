# Ristretto255 arithmetic and the key exchange built on it.
pkg_check_modules(TQ_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

set(TQ_RISTRETTO_SOURCES
  ${TQ_FRAG_DIR}/field25519.cpp
  ${TQ_FRAG_DIR}/scalar25519.cpp
  ${TQ_FRAG_DIR}/ristretto.cpp
  ${TQ_FRAG_DIR}/ristretto_mul.cpp
  ${TQ_FRAG_DIR}/ristretto_avx2.cpp)

# The AVX2 kernel relies on full unrolling and scheduling that only -O3 gives it.
set_source_files_properties(${TQ_FRAG_DIR}/ristretto_avx2.cpp PROPERTIES COMPILE_OPTIONS -O3)

target_sources(${TQ_LIB} PRIVATE
  ${TQ_RISTRETTO_SOURCES}
  ${TQ_FRAG_DIR}/pake.cpp
  ${TQ_FRAG_DIR}/pake_exchange.cpp
  ${TQ_FRAG_DIR}/pake_mac.cpp
  ${TQ_FRAG_DIR}/unicode_text.cpp)
target_link_libraries(${TQ_LIB} PUBLIC OpenSSL::Crypto PRIVATE PkgConfig::TQ_ICU_UC)

# libsodium is the independent oracle of the tests and the benchmark only.
pkg_check_modules(TQ_SODIUM REQUIRED IMPORTED_TARGET libsodium)

tq_tests(tq-core-pake-tests LABEL tq-core
  SOURCES
    ${TQ_FRAG_DIR}/tests/ristretto_test.cpp
    ${TQ_FRAG_DIR}/tests/pake_test.cpp
    ${TQ_FRAG_DIR}/tests/pake_exchange_test.cpp
    ${TQ_FRAG_DIR}/tests/unicode_text_test.cpp
  DEPS ${TQ_LIB} PkgConfig::TQ_SODIUM tq-test-support)

# Constant-time check: the arithmetic, built optimised and without sanitizers, run under
# valgrind's memcheck with the secrets marked undefined; any branch or address that
# depends on them is an error.
find_program(TQ_VALGRIND valgrind)
add_executable(tq-pake-ct-check ${TQ_FRAG_DIR}/tests/ct_check.cpp ${TQ_RISTRETTO_SOURCES}
  ${TQ_FRAG_DIR}/pake_mac.cpp)
target_include_directories(tq-pake-ct-check PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tq-pake-ct-check PRIVATE OpenSSL::Crypto tq_warnings)
set_property(TARGET tq-pake-ct-check PROPERTY COMPILE_OPTIONS -O2 -g)
set_property(TARGET tq-pake-ct-check PROPERTY LINK_OPTIONS "")
if(TQ_VALGRIND)
  add_test(NAME tq-core.pake_constant_time
    COMMAND ${TQ_VALGRIND} --error-exitcode=1 --quiet --track-origins=yes
            $<TARGET_FILE:tq-pake-ct-check>)
  set_tests_properties(tq-core.pake_constant_time PROPERTIES LABELS "tq-core;unit" TIMEOUT 300)
  # The harness itself must catch a branch on a secret.
  add_test(NAME tq-core.pake_constant_time_selftest
    COMMAND ${TQ_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:tq-pake-ct-check>)
  set_tests_properties(tq-core.pake_constant_time_selftest PROPERTIES LABELS "tq-core;unit"
    TIMEOUT 300 WILL_FAIL TRUE ENVIRONMENT TQ_CT_SELFTEST=1)
endif()

tq_fuzzer(ristretto_decode LABEL tq-core SOURCE ${TQ_FRAG_DIR}/fuzz/ristretto_decode.cpp
  DEPS ${TQ_LIB})
