# Reliability of the shipped binary: faults from the service and the gateway,
# credentials on every stream, and the environment. Needs root for the
# sandbox; the scenarios skip with a reason otherwise.
option(ULVO_SLOW_TESTS "Also run the scenarios that wait the tool's real 60-second limit" OFF)

# Preloaded into the tool by tests that record its sleeps instead of waiting
# them. Plain C without sanitizers: it is loaded ahead of the sanitizer runtime.
add_library(ulvo_fake_sleep MODULE test_support/fake_sleep.c)
target_link_libraries(ulvo_fake_sleep PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(ulvo_fake_sleep PRIVATE -fno-sanitize=all)
target_link_options(ulvo_fake_sleep PRIVATE -fno-sanitize=all)

add_library(ulvo_tool_run STATIC test_support/tool_run.cpp test_support/run_process.cpp
            test_support/lock-holder.cpp)
target_include_directories(ulvo_tool_run PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ulvo_tool_run PUBLIC ulvo_sim ulvo_test_ca GTest::gtest)
target_compile_definitions(ulvo_tool_run PRIVATE
  ULVO_TOOL_PATH="$<TARGET_FILE:norvane-ulvo-failover>"
  ULVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ULVO_FAKE_SLEEP_PATH="$<TARGET_FILE:ulvo_fake_sleep>")
add_dependencies(ulvo_tool_run ulvo_fake_sleep)

foreach(module faults credentials environment limits)
  ulvo_add_test(${module}_test SOURCES ${module}_test.cpp
                LIBS ulvo_tool_run ulvo_client ulvo_client_test_support OpenSSL::Crypto)
  add_dependencies(${module}_test norvane-ulvo-failover sandbox-run)
  target_compile_options(${module}_test PRIVATE -Wno-missing-field-initializers)
endforeach()

# Loaded in front of the settings library by limits_test: a library that
# reports a missing include as ENOENT for the file that includes it.
add_library(ulvo_include_shim SHARED test_support/include_shim.cpp)
target_link_libraries(ulvo_include_shim PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(limits_test ulvo_include_shim)
target_compile_definitions(limits_test PRIVATE
  ULVO_INCLUDE_SHIM_PATH="$<TARGET_FILE:ulvo_include_shim>")

# A body that stops arriving, given up after the real 60-second limit. Built
# always (label slow); without -DULVO_SLOW_TESTS=ON it skips, and says so in
# its name.
add_executable(slow_test slow_test.cpp)
target_link_libraries(slow_test PRIVATE ulvo_tool_run ulvo_client ulvo_client_test_support
                      GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(slow_test PRIVATE ${CMAKE_SOURCE_DIR})
ulvo_use_test_pch(slow_test)
target_compile_definitions(slow_test PRIVATE ULVO_SLOW_TESTS=$<BOOL:${ULVO_SLOW_TESTS}>)
add_dependencies(slow_test norvane-ulvo-failover sandbox-run)
set_target_properties(slow_test PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
if(ULVO_SLOW_TESTS)
  set(slow_suffix "")
else()
  set(slow_suffix " [waits a real minute: skipped unless -DULVO_SLOW_TESTS=ON]")
endif()
gtest_discover_tests(slow_test DISCOVERY_TIMEOUT 60 TEST_SUFFIX "${slow_suffix}"
                     PROPERTIES LABELS slow TIMEOUT 120)
