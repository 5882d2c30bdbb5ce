# The programs as a package has them, built beside a test build's own so
# that tests can check they honour no test switch (product/quon-lumora and
# product/quon-lumora-headless). Only the files that hold a test switch are
# compiled again, without QUON_LUMORA_TEST_SWITCHES: their objects are linked
# into the program ahead of the libraries, so the switched twins in those
# libraries are never pulled in. Switches therefore live in .cpp files only.
if(NOT QUON_LUMORA_TEST_SWITCHES)
    return()
endif()

# The files among `ARGN` that mention the switch macro.
function(quon_lumora_switched_sources out)
    set(found)
    foreach(source IN LISTS ARGN)
        file(STRINGS ${source} hits REGEX "QUON_LUMORA_TEST_SWITCHES" LIMIT_COUNT 1)
        if(hits)
            list(APPEND found ${source})
        endif()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# Compiles the target's own sources as a build without switches would.
function(quon_lumora_without_switches target)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(definitions)
        list(REMOVE_ITEM definitions QUON_LUMORA_TEST_SWITCHES=1)
        set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS ${definitions})
    endif()
    # Definitions copied from a library come before the options on the
    # command line: this undoes a copied switch macro.
    target_compile_options(${target} PRIVATE ${QUON_LUMORA_WARNINGS} -UQUON_LUMORA_TEST_SWITCHES)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/product)
endfunction()

# The switch-free objects of `library`'s files among ARGN that hold a
# switch, compiled with what that library compiles them with; their list in
# `out` (empty when none holds one).
function(quon_lumora_product_objects out library)
    quon_lumora_switched_sources(switched ${ARGN})
    set(${out} "" PARENT_SCOPE)
    if(NOT switched)
        return()
    endif()
    # Each on its own in the library too: an object that held a switched
    # file beside others would be pulled in beside its product twin.
    set_source_files_properties(${switched} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    add_library(${library}_product OBJECT ${switched})
    target_link_libraries(${library}_product PRIVATE ${library} ${library}_internal)
    target_compile_definitions(${library}_product PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
    quon_lumora_without_switches(${library}_product)
    set(${out} $<TARGET_OBJECTS:${library}_product> PARENT_SCOPE)
endfunction()

# The switch-free objects of every layer the programs link.
set(QUON_LUMORA_PRODUCT_OBJECTS)
foreach(layer IN ITEMS base posix framework diagnostics backend ownership account native_files install supervision main)
    quon_lumora_product_objects(objects quon_lumora_${layer} ${QUON_LUMORA_${layer}_SOURCES})
    list(APPEND QUON_LUMORA_PRODUCT_OBJECTS ${objects})
endforeach()
quon_lumora_product_objects(QUON_LUMORA_HEADLESS_PRODUCT_OBJECTS quon_lumora_headless_platform
                            ${QUON_LUMORA_headless_platform_SOURCES})

add_executable(quon-lumora-headless-product src/main.cpp ${QUON_LUMORA_PRODUCT_OBJECTS}
                                            ${QUON_LUMORA_HEADLESS_PRODUCT_OBJECTS})
target_link_libraries(quon-lumora-headless-product PRIVATE quon_lumora_main quon_lumora_headless_platform)
quon_lumora_without_switches(quon-lumora-headless-product)
set_target_properties(quon-lumora-headless-product PROPERTIES OUTPUT_NAME quon-lumora-headless)

if(TARGET quon-lumora)
    quon_lumora_product_objects(QUON_LUMORA_GTK_PRODUCT_OBJECTS quon_lumora_gtk_platform
                                ${QUON_LUMORA_gtk_platform_SOURCES})
    add_executable(quon-lumora-product src/main.cpp ${QUON_LUMORA_PRODUCT_OBJECTS}
                                       ${QUON_LUMORA_GTK_PRODUCT_OBJECTS})
    target_link_libraries(quon-lumora-product PRIVATE quon_lumora_main quon_lumora_gtk_platform)
    quon_lumora_without_switches(quon-lumora-product)
    set_target_properties(quon-lumora-product PROPERTIES OUTPUT_NAME quon-lumora)
endif()
