# Installs the man page, the bash completion, the copyright file and the
# changelog next to the program, and describes the Debian package that
# `cpack -G DEB` builds from the install rules.

set(ULVO_MAN_PAGE_SOURCE ${CMAKE_SOURCE_DIR}/docs/norvane-ulvo-failover.8.in)
set(ULVO_BASH_COMPLETION ${CMAKE_SOURCE_DIR}/completion/norvane-ulvo-failover)

# The man page's footer names the version of the project.
set(ULVO_MAN_PAGE ${CMAKE_BINARY_DIR}/docs/norvane-ulvo-failover.8)
configure_file(${ULVO_MAN_PAGE_SOURCE} ${ULVO_MAN_PAGE} @ONLY)

# Man pages and the changelog are installed gzip-compressed, as Debian expects;
# -n leaves out the name and time stamp so that the package builds
# reproducibly. Without gzip they are installed as they are.
find_program(ULVO_GZIP gzip)

# ulvo_compress(SOURCE TARGET OUT): a rule that makes TARGET.gz from SOURCE;
# OUT is set to the file to install.
function(ulvo_compress source target out)
  if(NOT ULVO_GZIP)
    set(${out} ${source} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(target_dir ${target} DIRECTORY)
  add_custom_command(
    OUTPUT ${target}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${target_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${target}
    COMMAND ${ULVO_GZIP} -9nf ${target}
    DEPENDS ${source}
    COMMENT "Compressing ${target}"
    VERBATIM)
  set(${out} ${target}.gz PARENT_SCOPE)
endfunction()

ulvo_compress(${ULVO_MAN_PAGE}
  ${CMAKE_BINARY_DIR}/share/man/man8/norvane-ulvo-failover.8 man_page)
ulvo_compress(${CMAKE_SOURCE_DIR}/packaging/changelog
  ${CMAKE_BINARY_DIR}/share/doc/${PROJECT_NAME}/changelog changelog)
add_custom_target(ulvo_man_page ALL DEPENDS ${man_page} ${changelog})

install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The copyright file (machine-readable format) and the changelog, where Debian
# keeps them for every package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A stripped install (`cmake --install --strip`, the Debian package) leaves out
# the compiler's .comment and .note sections too, as Debian's own packages do.
if(CMAKE_STRIP)
  foreach(program norvane-ulvo-failover norvane-ulvo-accounts)
    set(ulvo_installed_program
      "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/$<TARGET_FILE_NAME:${program}>")
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"${ulvo_installed_program}\" COMMAND_ERROR_IS_FATAL ANY)
endif()")
  endforeach()
endif()

install(FILES ${ULVO_BASH_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

# The logrotate rule of the run history, in the etc beside the prefix: /etc for
# /usr (the Debian package), PREFIX/etc for any other prefix. The prefix is the
# one of the install, known only then.
install(CODE "
  set(ulvo_etc \"\${CMAKE_INSTALL_PREFIX}\")
  get_filename_component(ulvo_prefix_name \"\${ulvo_etc}\" NAME)
  if(ulvo_prefix_name STREQUAL \"usr\")
    get_filename_component(ulvo_etc \"\${ulvo_etc}\" DIRECTORY)
  endif()
  string(REGEX REPLACE \"/+$\" \"\" ulvo_etc \"\${ulvo_etc}\")
  file(INSTALL DESTINATION \"\${ulvo_etc}/etc/logrotate.d\" TYPE FILE
    RENAME norvane-ulvo-failover FILES \"${CMAKE_SOURCE_DIR}/packaging/logrotate\")
")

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

# The Ansible collection norvane.ulvo, in the directory where ansible-core
# looks for the collections of the system (with the prefix /usr).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/ansible/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/norvane/ulvo
  PATTERN __pycache__ EXCLUDE
  PATTERN *.pyc EXCLUDE
  PATTERN *.tar.gz EXCLUDE)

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
Accounts are chosen by name, from a file of names, or by upstream.
Its read-only companion, norvane-ulvo-accounts, shows what a run would
send and watches the accounts' state change afterwards.")
set(CPACK_PACKAGE_CONTACT "${ULVO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ULVO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The logrotate rule is the administrator's to change: a conffile.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/logrotate.d/norvane-ulvo-failover\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)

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
