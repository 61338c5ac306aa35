# Builds the Debian package of a build tree into a directory of its own, once
# for all the package tests of a test run (see tests/CMakeLists.txt):
#
#   cmake -DCPACK=<cpack> -DBINARY_DIR=<build dir> -DOUT=<dir> -P build-package.cmake
#
# Empties <dir> first, so no earlier package stands in for this one. What cpack
# said goes to <dir>/cpack.log. Without dpkg's tools it builds nothing and
# succeeds: the package tests then skip and say what is missing.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
foreach(program dpkg dpkg-deb dpkg-shlibdeps)
  find_program(found NAMES ${program} NO_CACHE)
  if(NOT found)
    file(WRITE "${OUT}/cpack.log" "${program} is not installed\n")
    return()
  endif()
endforeach()
execute_process(
  COMMAND "${CPACK}" -G DEB --config "${BINARY_DIR}/CPackConfig.cmake" -B "${OUT}"
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
file(WRITE "${OUT}/cpack.log" "${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${output}")
endif()
