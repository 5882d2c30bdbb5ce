# The code the window runs from its start to the set-up screen, placed
# together at the front of the program's text. The kernel maps a file's
# pages 64 KiB at a time around each page a program touches first, so
# start-up code strewn over the whole text makes nearly all of its 2 MiB
# resident; gathered, a third of it is, and the rest waits on disk until used.
#
# cmake/startup_functions.txt lists those functions (mangled names, in the
# order they first run); tools/startup-order.sh makes it anew from a run of
# the window. A name the code no longer has matches nothing, and a function
# the list misses keeps its place: either costs memory, never behaviour.
#
# GNU ld takes the order as a script that adds one output section before
# .text to its default script (INSERT); each name also takes the copies the
# compiler makes of a function (NAME.constprop.0 and the like). mold, which
# a tree with tests links with, has no ordering, so these programs link
# with GNU ld.
if(NOT TARGET quon-lumora OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
endif()

set(startup_functions ${PROJECT_SOURCE_DIR}/cmake/startup_functions.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${startup_functions})
file(STRINGS ${startup_functions} names REGEX "^[A-Za-z_][A-Za-z0-9_.$]*$")
# First the entry point, the C runtime's start-up code (frame_dummy, which
# the constructors' table calls), the static constructors and main, which
# run at every start.
set(script "SECTIONS\n{\n  .text.startup_order :\n  {\n    *crt1.o(.text)\n    *crtbegin*.o(.text)\n    *(.text.startup .text.startup.*)\n")
foreach(name IN LISTS names)
    string(APPEND script "    *(.text.${name} .text.${name}.*)\n")
endforeach()
string(APPEND script "  }\n}\nINSERT BEFORE .text;\n")
set(script_file ${CMAKE_BINARY_DIR}/startup_order.ld)
file(CONFIGURE OUTPUT ${script_file} CONTENT "${script}" @ONLY)

# The relative relocations packed (DT_RELR, glibc 2.36): the dynamic linker
# reads the whole table at every start, 24 bytes a pointer unpacked, most of
# them the vtables' and the command table's.
foreach(program IN ITEMS quon-lumora quon-lumora-product)
    if(TARGET ${program})
        target_link_options(${program} PRIVATE -fuse-ld=bfd -Wl,-T,${script_file} -Wl,-z,pack-relative-relocs)
        set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${script_file})
    endif()
endforeach()
