# Link modules in freestanding C: compiled with the MinGW i686 compiler to
# COFF objects, as the engine links them. Used by the bundled bases and by
# the engine's tests of its linker.
find_program(VESTRA_MINGW_GCC i686-w64-mingw32-gcc REQUIRED)
find_program(VESTRA_MINGW_LD i686-w64-mingw32-ld REQUIRED)
find_program(VESTRA_MINGW_OBJCOPY i686-w64-mingw32-objcopy REQUIRED)

# Freestanding i386 code: no C library, no runtime, no stack probes, nothing
# left to the zero-filled .bss (the linker fills sections without data with
# 0x30), no common symbols (they would be shared between modules by name).
set(VESTRA_MODULE_CFLAGS -O2 -std=c11 -ffreestanding -fno-builtin -nostdlib -fno-asynchronous-unwind-tables -fno-ident
    -fno-common -fno-zero-initialized-in-bss -fno-tree-loop-distribute-patterns -fno-stack-protector
    -mno-stack-arg-probe -mno-sse -march=i686 -Wall -Wextra)
if(VESTRA_WERROR)
  list(APPEND VESTRA_MODULE_CFLAGS -Werror)
endif()

# vestra_link_module(<module.o> SOURCES <c files> [DEPENDS <files>]): one
# relocatable object with only its global symbols (every other symbol of a
# module would enter the engine's link symbol table and clash).
function(vestra_link_module module)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  get_filename_component(folder ${module} DIRECTORY)
  get_filename_component(name ${module} NAME_WE)
  set(objects)
  foreach(source IN LISTS arg_SOURCES)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${folder}/${name}.${stem}.c.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${VESTRA_MINGW_GCC} ${VESTRA_MODULE_CFLAGS} -c ${source} -o ${object}
      DEPENDS ${source} ${arg_DEPENDS}
      COMMENT "Compiling module source ${stem}.c")
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(OUTPUT ${module}
    COMMAND ${VESTRA_MINGW_LD} -r -o ${module}.linked ${objects}
    COMMAND ${VESTRA_MINGW_OBJCOPY} --discard-all ${module}.linked ${module}
    DEPENDS ${objects}
    COMMENT "Linking module ${name}")
endfunction()
