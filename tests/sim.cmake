# The Storage Manager simulator and the throwaway certificate authorities that
# HTTPS tests use.
find_package(OpenSSL REQUIRED)

add_library(ulvo_test_ca STATIC test_support/test_ca.cpp)
target_include_directories(ulvo_test_ca PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ulvo_test_ca PUBLIC ulvo_common PRIVATE OpenSSL::SSL OpenSSL::Crypto)

ulvo_add_test(sim_test
  SOURCES sim_test.cpp test_support/run_process.cpp
  LIBS ulvo_sim ulvo_test_ca CURL::libcurl ZLIB::ZLIB nlohmann_json::nlohmann_json)
add_dependencies(sim_test mock-storage-manager)
