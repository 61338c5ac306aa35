# The shipped binary end to end, in a private mount namespace (needs root).
ulvo_add_test(e2e_test SOURCES e2e_test.cpp LIBS ulvo_tool_run ulvo_sim ulvo_test_ca)
add_dependencies(e2e_test norvane-ulvo-failover sandbox-run)
