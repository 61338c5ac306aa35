# A throwaway directory and whole-file reads and writes, for any test program.
add_library(ulvo_test_files STATIC test_support/temp_dir.cpp)
target_include_directories(ulvo_test_files PUBLIC ${CMAKE_SOURCE_DIR})

ulvo_add_test(common_test SOURCES common_test.cpp LIBS ulvo_common)
ulvo_add_test(args_test SOURCES args_test.cpp test_support/run_process.cpp LIBS ulvo_cli)
add_dependencies(args_test norvane-ulvo-failover)

# Runs the tool with fixture settings in a private mount namespace (end-to-end tests, demo).
add_executable(sandbox-run test_support/sandbox_run.cpp)

# A throwaway test authority for the demo.
add_executable(make-test-pki test_support/make_test_pki.cpp)
target_link_libraries(make-test-pki PRIVATE ulvo_test_ca)
target_include_directories(make-test-pki PRIVATE ${CMAKE_SOURCE_DIR})

ulvo_add_test(url_test SOURCES url_test.cpp LIBS ulvo_cli)
ulvo_add_test(intparse_test SOURCES intparse_test.cpp LIBS ulvo_text)
