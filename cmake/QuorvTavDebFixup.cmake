# Run by cpack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS),
# on each of CPACK_PACKAGE_FILES. Mends two things of CPack's making:
#
# - Installed-Size: CPack counts a symbolic link as the file it points to
#   and a directory as its 4 KiB, so the library's package claimed twice
#   its size. Here it is counted as dpkg-gencontrol counts it: each regular
#   file's size in KiB, rounded up, and 1 for every other entry.
# - The postinst and postrm that only call ldconfig: the package activates
#   Debian's ldconfig trigger instead (its "triggers" control file), as
#   Debian asks of a library package; the scripts are left out.
#
# Each package is unpacked with dpkg-deb -R and built again with dpkg-deb -b
# (gzip, files owned by root), its contents unchanged.

find_program(dpkg_deb dpkg-deb REQUIRED)

# What CPack writes into a package whose library lies in a directory of the
# linker's: nothing but the ldconfig call.
set(ldconfig_postinst
    "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_postrm
    "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${dpkg_deb} -R "${package}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)

  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(READ "${path}" text)
      if(NOT text STREQUAL ldconfig_${script})
        message(FATAL_ERROR "${package}: a ${script} that does more than "
                            "call ldconfig:\n${text}")
      endif()
      file(REMOVE "${path}")
    endif()
  endforeach()

  set(kib 0)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  foreach(entry IN LISTS entries)
    file(RELATIVE_PATH inside "${tree}" "${entry}")
    if(inside MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${entry}" OR IS_DIRECTORY "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}"
         control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")

  execute_process(
    COMMAND ${dpkg_deb} --root-owner-group -Zgzip -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
