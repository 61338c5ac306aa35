# The Storage Manager client: transport, JSON, masking, request helpers.
add_library(ulvo_client_test_support STATIC
  test_support/client_harness.cpp
  test_support/run_process.cpp)
target_include_directories(ulvo_client_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ulvo_client_test_support
  PUBLIC ulvo_client ulvo_sim GTest::gtest
  PRIVATE ZLIB::ZLIB nlohmann_json::nlohmann_json Threads::Threads)

foreach(module http_transport redirects http_chars failover_req json_codec masking)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${module}_test.cpp)
    ulvo_add_test(${module}_test
      SOURCES ${module}_test.cpp
      LIBS ulvo_client ulvo_client_test_support ulvo_sim ulvo_test_ca)
    # Scripted answers and endpoints are written with designated initialisers
    # that leave the other fields at their defaults.
    target_compile_options(${module}_test PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()
