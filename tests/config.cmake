ulvo_add_test(dyx_io_test SOURCES dyx_io_test.cpp LIBS dyx_io ulvo_test_files)
ulvo_add_test(config_test SOURCES config_test.cpp LIBS ulvo_config ulvo_test_files)
