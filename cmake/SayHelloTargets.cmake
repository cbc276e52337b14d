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

# Link hardening for every shared object we ship: symbols bound at load time,
# relocations read-only afterwards, no undefined symbols left for the host to
# supply, no executable stack.
add_library(sayhello_hardened_link INTERFACE)
target_link_options(sayhello_hardened_link INTERFACE
  LINKER:-z,now LINKER:-z,relro LINKER:--no-undefined LINKER:-z,noexecstack)

# A shared library that exports exactly what its version script lists.
# Hidden visibility keeps our own code internal; the script also catches the
# standard-library template instantiations that headers mark visible.
function(sayhello_limit_exports target version_script)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${version_script}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${version_script}")
  target_link_libraries(${target} PRIVATE sayhello_hardened_link)
endfunction()

# Executables find the project's libraries in ../lib relative to themselves.
function(sayhello_relocatable_executable target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../lib")
endfunction()
