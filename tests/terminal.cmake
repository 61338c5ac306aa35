# The status line: the module itself, and the shipped binary on a
# pseudo-terminal (needs root for the sandbox, like the end-to-end tests).
ulvo_add_test(status_line_test SOURCES status_line_test.cpp LIBS ulvo_cli)
ulvo_add_test(skip_tally_test SOURCES skip_tally_test.cpp test_support/temp_tree.cpp
              LIBS ulvo_gateway ulvo_test_files)
ulvo_add_test(terminal_test
              SOURCES terminal_test.cpp test_support/terminal_run.cpp test_support/temp_tree.cpp
              LIBS ulvo_tool_run ulvo_gateway ulvo_test_files util)
add_dependencies(terminal_test norvane-ulvo-failover sandbox-run)
target_compile_options(terminal_test PRIVATE -Wno-missing-field-initializers)
