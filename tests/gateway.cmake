ulvo_add_test(gateway_test SOURCES gateway_test.cpp test_support/temp_tree.cpp LIBS ulvo_gateway ulvo_test_files)
ulvo_add_test(lockfile_test SOURCES lockfile_test.cpp test_support/temp_tree.cpp LIBS ulvo_gateway ulvo_test_files)
ulvo_add_test(accounts_test SOURCES accounts_test.cpp test_support/temp_tree.cpp LIBS ulvo_gateway ulvo_test_files)
