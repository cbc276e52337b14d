# Run when installing (install(SCRIPT)), so that the pkg-config files name the
# prefix given then (cmake --install build --prefix DIR), not the one the build
# was configured with: plain paths that pkg-config and its users read as
# they are. Writes them to SAYHELLO_PC_OUTPUT_DIR, which install(FILES)
# installs right after.
#
# Set by install(CODE) before: SAYHELLO_PC_TEMPLATE_DIR, SAYHELLO_PC_OUTPUT_DIR,
# SAYHELLO_PC_LIBDIR, SAYHELLO_PC_INCLUDEDIR, SAYHELLO_PC_VERSION.

# An absolute prefix without a trailing slash ("/" is the empty one), so that
# no path below it has "//" in it.
get_filename_component(pc_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
string(REGEX REPLACE "/+$" "" pc_prefix "${pc_prefix}")

# A folder under the prefix, or one the build named absolutely.
function(_sayhello_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
_sayhello_pc_dir(pc_libdir "${SAYHELLO_PC_LIBDIR}")
_sayhello_pc_dir(pc_includedir "${SAYHELLO_PC_INCLUDEDIR}")
set(PROJECT_VERSION "${SAYHELLO_PC_VERSION}")

foreach(pc sayhello sayhello-stdlog sayhello-loader)
  configure_file("${SAYHELLO_PC_TEMPLATE_DIR}/${pc}.pc.in" "${SAYHELLO_PC_OUTPUT_DIR}/${pc}.pc" @ONLY)
endforeach()
