# Run by cpack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS).
# cpack has the shared library packages run ldconfig from postinst and postrm;
# Debian does that with a trigger instead, which dpkg runs once per install.
# This swaps the scripts for the trigger in each package that has them.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS "${tree}/DEBIAN/postinst")
    file(READ "${tree}/DEBIAN/postinst" postinst)
    string(REGEX REPLACE "[ \t\n]+" " " postinst "${postinst}")
    if(NOT postinst STREQUAL "#!/bin/sh set -e if [ \"$1\" = \"configure\" ]; then ldconfig fi ")
      message(FATAL_ERROR "${package}: unexpected postinst: ${postinst}")
    endif()
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    file(CHMOD "${tree}/DEBIAN/triggers" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
