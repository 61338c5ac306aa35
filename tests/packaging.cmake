# The installed form of the tool: man page, bash completion, install rules and
# the Debian package. The package tests run cpack on this build directory.
ulvo_add_test(packaging_test SOURCES packaging_test.cpp test_support/run_process.cpp
              LIBS ulvo_test_files)
add_dependencies(packaging_test norvane-ulvo-failover ulvo_man_page norvane-ulvo-accounts
                 ulvo_accounts_man_page)
target_compile_definitions(packaging_test PRIVATE
  ULVO_CMAKE_COMMAND="${CMAKE_COMMAND}"
  ULVO_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}")
# Only Release builds without the sanitizers carry the hardening flags.
target_compile_definitions(packaging_test PRIVATE
  ULVO_HARDENED=$<AND:$<CONFIG:Release>,$<NOT:$<BOOL:${ULVO_SANITIZE}>>>)
