# Read by cpack before it makes a package. Without dpkg, CPack would name the
# package for a guessed architecture, and without dpkg-shlibdeps or file it
# would stop deep in its own scripts: say plainly what is missing instead. The
# tools are looked for on PATH alone, where they look for each other.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CMAKE_FIND_USE_CMAKE_SYSTEM_PATH FALSE)
  set(tarnis_missing)
  find_program(tarnis_dpkg dpkg)
  if(NOT tarnis_dpkg)
    list(APPEND tarnis_missing "dpkg (package dpkg)")
  endif()
  find_program(tarnis_dpkg_deb dpkg-deb)
  if(NOT tarnis_dpkg_deb)
    list(APPEND tarnis_missing "dpkg-deb (package dpkg)")
  endif()
  find_program(tarnis_shlibdeps dpkg-shlibdeps)
  if(NOT tarnis_shlibdeps)
    list(APPEND tarnis_missing "dpkg-shlibdeps (package dpkg-dev)")
  endif()
  # CPack picks the binaries for dpkg-shlibdeps by what file(1) says.
  find_program(tarnis_file file)
  if(NOT tarnis_file)
    list(APPEND tarnis_missing "file (package file)")
  endif()
  if(NOT EXISTS "${CPACK_TARNIS_DEBIAN_DIR}/tarnis.1.gz")
    list(APPEND tarnis_missing
      "the compressed manual page (gzip was not found when the build was configured, or the build has not run)")
  endif()
  if(tarnis_missing)
    list(JOIN tarnis_missing "\n  " tarnis_missing)
    message(FATAL_ERROR
      "The Debian package cannot be made here; missing:\n  ${tarnis_missing}")
  endif()
endif()
