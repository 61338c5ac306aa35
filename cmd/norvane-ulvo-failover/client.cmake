# The Storage Manager client: transport, request helpers, authentication, batches.
find_package(OpenSSL REQUIRED)
add_library(ulvo_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http-transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/curl-client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redirects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/masking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json-codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/failover-req.cpp
)
target_link_libraries(ulvo_client
  PUBLIC ulvo_diag ulvo_text
  PRIVATE CURL::libcurl nlohmann_json::nlohmann_json ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto)
