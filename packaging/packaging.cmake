# Installs the man page and the bash completion next to the program, and
# describes the Debian package that `cpack -G DEB` builds from the install rules.

set(ULVO_MAN_PAGE ${CMAKE_SOURCE_DIR}/docs/norvane-ulvo-failover.8)
set(ULVO_BASH_COMPLETION ${CMAKE_SOURCE_DIR}/completion/norvane-ulvo-failover)

# Man pages are installed gzip-compressed, as Debian expects; -n leaves out the
# name and time stamp so that the package builds reproducibly.
find_program(ULVO_GZIP gzip)
if(ULVO_GZIP)
  set(man_dir ${CMAKE_BINARY_DIR}/share/man/man8)
  add_custom_command(
    OUTPUT ${man_dir}/norvane-ulvo-failover.8.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${ULVO_MAN_PAGE} ${man_dir}/norvane-ulvo-failover.8
    COMMAND ${ULVO_GZIP} -9nf ${man_dir}/norvane-ulvo-failover.8
    DEPENDS ${ULVO_MAN_PAGE}
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(ulvo_man_page ALL DEPENDS ${man_dir}/norvane-ulvo-failover.8.gz)
  install(FILES ${man_dir}/norvane-ulvo-failover.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  add_custom_target(ulvo_man_page)
  install(FILES ${ULVO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

install(FILES ${ULVO_BASH_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

# norvane-ulvo-accounts (installed by its own directory): its man page and
# completion beside the tool's.
set(ULVO_ACCOUNTS_MAN_PAGE ${CMAKE_SOURCE_DIR}/docs/norvane-ulvo-accounts.8)
if(ULVO_GZIP)
  set(accounts_man ${CMAKE_BINARY_DIR}/share/man/man8/norvane-ulvo-accounts.8)
  add_custom_command(
    OUTPUT ${accounts_man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man/man8
    COMMAND ${CMAKE_COMMAND} -E copy ${ULVO_ACCOUNTS_MAN_PAGE} ${accounts_man}
    COMMAND ${ULVO_GZIP} -9nf ${accounts_man}
    DEPENDS ${ULVO_ACCOUNTS_MAN_PAGE}
    VERBATIM)
  add_custom_target(ulvo_accounts_man_page ALL DEPENDS ${accounts_man}.gz)
  install(FILES ${accounts_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  install(FILES ${ULVO_ACCOUNTS_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/completion/norvane-ulvo-accounts
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

set(ULVO_DEB_MAINTAINER "Norvane ULVO team <ulvo-team@norvane.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-ulvo-failover)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "moves backup storage gateway accounts into or out of failover state")
set(CPACK_PACKAGE_DESCRIPTION
  "An administration command for the reverse-proxy node of a backup storage
gateway. During a datacenter outage it asks the gateway's management
service, Storage Manager, over its REST API to move storage accounts into
failover state or back out of it, in batches of up to 100 accounts.
Accounts are chosen by name, from a file of names, or by upstream.")
set(CPACK_PACKAGE_CONTACT "${ULVO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ULVO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# Only the tool, its man page and its completion: the settings library
# libdyx_io.so.11 belongs to the gateway node's own software, so the
# stand-in's install rule (component dyx_io_standin) stays out of the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

# Depends is worked out by dpkg-shlibdeps from the libraries the program needs.
# libdyx_io.so.11 is found in the build's own lib directory and, belonging to
# no Debian package, is left out of Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

include(CPack)
