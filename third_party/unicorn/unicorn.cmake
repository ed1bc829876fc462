# The Unicorn emulator that runs base code, built from the release archive
# beside this file with our patch (see README.md): the x86 target only, one
# static library, without the project's warning or sanitizer flags. It is
# built once per build folder; targets link `vestra::unicorn`.
include(ExternalProject)

set(unicorn_archive ${CMAKE_CURRENT_LIST_DIR}/unicorn-2.0.1.post1.tar.gz)
set(unicorn_archive_sha256 bd8b3c5e47afed87dff185b3f40c0eed626330c134ab23dc2fbffebaa8e19673)
set(unicorn_patches ${CMAKE_CURRENT_LIST_DIR}/store-fast-path.patch ${CMAKE_CURRENT_LIST_DIR}/direct-jumps.patch
                    ${CMAKE_CURRENT_LIST_DIR}/flat-segments.patch ${CMAKE_CURRENT_LIST_DIR}/access-exit-check.patch
                    ${CMAKE_CURRENT_LIST_DIR}/access-register-sync.patch)
set(unicorn_prefix ${CMAKE_BINARY_DIR}/third_party/unicorn)
set(unicorn_source ${unicorn_prefix}/unicorn-2.0.1.post1)
set(unicorn_build ${unicorn_prefix}/build)
set(unicorn_library ${unicorn_build}/libunicorn.a)

find_program(VESTRA_PATCH patch REQUIRED)
set(unicorn_patch_command)
foreach(patch_file IN LISTS unicorn_patches)
  list(APPEND unicorn_patch_command COMMAND ${VESTRA_PATCH} -p1 --forward --quiet -i ${patch_file})
endforeach()
list(POP_FRONT unicorn_patch_command)

set(unicorn_launcher)
if(CMAKE_C_COMPILER_LAUNCHER)
  set(unicorn_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()

# The library's own build runs as one step of ours, so the parallelism of
# the outer build does not reach it: its job count is set here (by default
# what CMAKE_BUILD_PARALLEL_LEVEL asks for, else 4).
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL} AND NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
  set(unicorn_default_jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  set(unicorn_default_jobs 4)
endif()
set(VESTRA_UNICORN_JOBS ${unicorn_default_jobs} CACHE STRING "Parallel jobs of the emulator library's build")

# The archive's hash is checked before it is extracted; a changed patch
# extracts the archive again, so that every patch applies to pristine source.
ExternalProject_Add(unicorn_external
  URL ${unicorn_archive}
  URL_HASH SHA256=${unicorn_archive_sha256}
  DOWNLOAD_EXTRACT_TIMESTAMP OFF
  PREFIX ${unicorn_prefix}
  SOURCE_DIR ${unicorn_source}
  BINARY_DIR ${unicorn_build}
  PATCH_COMMAND ${unicorn_patch_command}
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    ${unicorn_launcher}
    # The user's C flags (CFLAGS), not the project's warning and sanitizer
    # options, which are compile options of our own targets only.
    -DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}
    -DCMAKE_BUILD_TYPE=Release
    -DUNICORN_ARCH=x86
    -DBUILD_SHARED_LIBS=OFF
    -DUNICORN_BUILD_TESTS=OFF
    -DUNICORN_INSTALL=OFF
  # The bundling target joins the core and the x86 target into libunicorn.a;
  # its rule does not depend on what it joins, so a rebuild removes it first.
  BUILD_COMMAND ${CMAKE_COMMAND} -E rm -f ${unicorn_library}
        COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target bundling_target --parallel ${VESTRA_UNICORN_JOBS}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${unicorn_library}
  STEP_TARGETS build)
# The list itself too: a patch added or dropped also starts from pristine
# source. The file is rewritten only when the list changes.
file(CONFIGURE OUTPUT ${unicorn_prefix}/patch-list.txt CONTENT "${unicorn_patches}\n")
ExternalProject_Add_StepDependencies(unicorn_external download ${unicorn_patches} ${unicorn_prefix}/patch-list.txt)

# The headers appear when the archive is extracted; the folder must exist
# before then for the target's properties.
file(MAKE_DIRECTORY ${unicorn_source}/include)
add_library(vestra_unicorn STATIC IMPORTED GLOBAL)
set_target_properties(vestra_unicorn PROPERTIES
  IMPORTED_LOCATION ${unicorn_library}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${unicorn_source}/include
  INTERFACE_INCLUDE_DIRECTORIES ${unicorn_source}/include
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
add_dependencies(vestra_unicorn unicorn_external)
add_library(vestra::unicorn ALIAS vestra_unicorn)
