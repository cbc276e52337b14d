# Usage requirements shared by every target of the project. They are interface
# targets linked PRIVATE, so nothing leaks to consumers and no global flag is set.

# Warnings, made errors where CI runs (CI=true in the environment) or on request.
if(DEFINED ENV{CI} AND "$ENV{CI}")
  set(_sayhello_werror_default ON)
else()
  set(_sayhello_werror_default OFF)
endif()
option(SAYHELLO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${_sayhello_werror_default})

# Sanitizers for the whole build, as -fsanitize= takes them:
# "address,undefined" or "thread".
set(SAYHELLO_SANITIZE "" CACHE STRING "Sanitizers to build everything with (e.g. address,undefined or thread)")

add_library(sayhello_compile_policy INTERFACE)
target_compile_features(sayhello_compile_policy INTERFACE cxx_std_20)
target_compile_options(sayhello_compile_policy INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${SAYHELLO_WARNINGS_AS_ERRORS}>:-Werror>)
if(SAYHELLO_SANITIZE)
  target_compile_options(sayhello_compile_policy INTERFACE
    -fsanitize=${SAYHELLO_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(sayhello_compile_policy INTERFACE -fsanitize=${SAYHELLO_SANITIZE})
  target_compile_definitions(sayhello_compile_policy INTERFACE SAYHELLO_SANITIZED=1)
endif()

# Executables find the project's libraries relative to themselves: in ../lib
# in the build tree, in ../lib/<multiarch> once installed (install rewrites the
# search path in place, without linking again).
function(sayhello_relocatable_executable target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN/../lib"
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  target_link_options(${target} PRIVATE LINKER:-z,now LINKER:-z,relro)
endfunction()
