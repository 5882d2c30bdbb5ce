# The embedded web interface: tools/embed_assets turns frontend/ into a C++
# source holding the brotli asset table and the script-hash list. It runs
# again whenever a file of frontend/ changes, appears or goes.

add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_compile_options(embed_assets PRIVATE ${QUON_LUMORA_WARNINGS})
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE QUON_LUMORA_FRONTEND_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/frontend/*)
set(QUON_LUMORA_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
# The list of files, rewritten only when it changes: a file that goes away
# regenerates the table too.
set(QUON_LUMORA_FRONTEND_LIST ${CMAKE_BINARY_DIR}/generated/frontend_files.txt)
string(REPLACE ";" "\n" QUON_LUMORA_FRONTEND_LIST_TEXT "${QUON_LUMORA_FRONTEND_FILES}")
file(CONFIGURE OUTPUT ${QUON_LUMORA_FRONTEND_LIST} CONTENT "${QUON_LUMORA_FRONTEND_LIST_TEXT}\n" @ONLY)

add_custom_command(
    OUTPUT ${QUON_LUMORA_EMBEDDED_ASSETS}
    COMMAND embed_assets ${PROJECT_SOURCE_DIR}/frontend ${QUON_LUMORA_EMBEDDED_ASSETS}
    DEPENDS embed_assets ${QUON_LUMORA_FRONTEND_FILES} ${QUON_LUMORA_FRONTEND_LIST}
    COMMENT "Embedding the web interface"
    VERBATIM)

target_sources(quon_lumora_main PRIVATE ${QUON_LUMORA_EMBEDDED_ASSETS})
