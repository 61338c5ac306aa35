# norvane-ulvo-accounts: in-process parts and the binary next to the real tool
# and the simulator (the binary's scenarios need root for the sandbox).
ulvo_add_test(accounts_cli_test
  SOURCES accounts_cli_test.cpp test_support/temp_tree.cpp
  LIBS ulvo_accounts_cli ulvo_tool_run ulvo_sim ulvo_test_ca ulvo_test_files
       nlohmann_json::nlohmann_json)
add_dependencies(accounts_cli_test norvane-ulvo-accounts norvane-ulvo-failover sandbox-run
                 make-gateway)
target_compile_definitions(accounts_cli_test PRIVATE
  ULVO_ACCOUNTS_PATH="$<TARGET_FILE:norvane-ulvo-accounts>")
target_compile_options(accounts_cli_test PRIVATE -Wno-missing-field-initializers)
