# The programs as a package has them, built beside a test build's own so
# that tests can check they honour no test switch (product/quon-lumora and
# product/quon-lumora-headless). Only the entry (src/main.cpp) reads the
# switches, into the values it hands the platform and the modules: a test
# build's program is the entry compiled with QUON_LUMORA_TEST_SWITCHES, its
# twin the same entry compiled without it, linked to the same libraries.
set(QUON_LUMORA_PRODUCT_PROGRAMS)
if(NOT QUON_LUMORA_TEST_SWITCHES)
    return()
endif()

foreach(program IN ITEMS quon-lumora-headless quon-lumora)
    if(NOT TARGET ${program})
        continue()
    endif()
    target_compile_definitions(${program} PRIVATE QUON_LUMORA_TEST_SWITCHES=1)
    get_target_property(libraries ${program} LINK_LIBRARIES)
    add_executable(${program}-product src/main.cpp)
    target_compile_options(${program}-product PRIVATE ${QUON_LUMORA_WARNINGS})
    target_link_libraries(${program}-product PRIVATE ${libraries})
    set_target_properties(${program}-product PROPERTIES OUTPUT_NAME ${program}
                                                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/product)
    list(APPEND QUON_LUMORA_PRODUCT_PROGRAMS ${program}-product)
endforeach()
