# The gateway layout, the instance lock and the account store.
add_library(ulvo_gateway STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lockfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/accounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skip-tally.cpp
)
target_link_libraries(ulvo_gateway PUBLIC ulvo_diag ulvo_config)
