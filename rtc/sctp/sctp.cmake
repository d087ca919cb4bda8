pkg_check_modules(USRSCTP REQUIRED usrsctp)
# usrsctp reads the wall clock (gettimeofday) for RTT samples, retransmission eligibility and
# cookie lifetimes, next to timers that advance only when we tick them. A copy of the static
# library with that call renamed lets the association hand usrsctp the caller's clock instead.
find_library(USRSCTP_ARCHIVE NAMES libusrsctp.a HINTS ${USRSCTP_LIBRARY_DIRS} REQUIRED)
set(RTC_USRSCTP_CLOCKED ${CMAKE_CURRENT_BINARY_DIR}/libusrsctp_caller_clock.a)
add_custom_command(OUTPUT ${RTC_USRSCTP_CLOCKED}
  COMMAND ${CMAKE_OBJCOPY} --redefine-sym gettimeofday=rtc_sctp_gettimeofday
          ${USRSCTP_ARCHIVE} ${RTC_USRSCTP_CLOCKED}
  DEPENDS ${USRSCTP_ARCHIVE} VERBATIM)
add_custom_target(rtc-usrsctp-caller-clock DEPENDS ${RTC_USRSCTP_CLOCKED})
add_dependencies(${TQ_LIB} rtc-usrsctp-caller-clock)
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/sctp_association.cpp)
target_include_directories(${TQ_LIB} PUBLIC ${USRSCTP_INCLUDE_DIRS})
target_link_libraries(${TQ_LIB} PUBLIC ${RTC_USRSCTP_CLOCKED} Threads::Threads)
tq_tests(rtc-sctp-tests LABEL rtc
  SOURCES ${TQ_FRAG_DIR}/tests/sctp_association_test.cpp
  DEPS rtc)
