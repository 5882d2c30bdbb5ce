# The program's folders, each a static library. A folder includes only the
# folders below it (src/ lists them top to bottom), and the build holds it:
# a library sees the headers of its own folder and of the layers it links,
# nothing else, so an include that runs up the list fails to compile.
#
# Every layer's include root is a folder of the build tree that holds links
# to exactly its own source folders (build/layers/<layer>/<folder> ->
# src/<folder>); linking a layer adds its root to the includer's path.

set(QUON_LUMORA_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# quon_lumora_layer(NAME FOLDERS folder... [LAYERS below...] [PUBLIC libs...]
#                   [PRIVATE libs...] [EXCLUDE regex])
# Defines quon_lumora_NAME from every .cpp below the folders and records
# its sources in QUON_LUMORA_NAME_SOURCES.
function(quon_lumora_layer name)
    cmake_parse_arguments(L "" "EXCLUDE" "FOLDERS;LAYERS;PUBLIC;PRIVATE" ${ARGN})
    set(sources)
    set(root ${QUON_LUMORA_LAYER_ROOT}/${name})
    foreach(folder IN LISTS L_FOLDERS)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
        list(APPEND sources ${found})
        get_filename_component(parent ${root}/${folder} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        if(NOT EXISTS ${root}/${folder})
            file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
        endif()
    endforeach()
    if(L_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
    endif()
    set(target quon_lumora_${name})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${root})
    target_compile_options(${target} PRIVATE ${QUON_LUMORA_WARNINGS})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${QUON_LUMORA_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
    set(layers)
    foreach(layer IN LISTS L_LAYERS)
        list(APPEND layers quon_lumora_${layer})
    endforeach()
    target_link_libraries(${target} PUBLIC ${layers} ${L_PUBLIC} PRIVATE ${L_PRIVATE})
    set(QUON_LUMORA_${name}_SOURCES ${sources} PARENT_SCOPE)
endfunction()

# Bottom to top. Each names the layers its files include, and no others.
quon_lumora_layer(base FOLDERS base
    PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
    PRIVATE Boost::headers ${CMAKE_DL_LIBS})
# libcurl and libcrypto are opened on first use (src/base/curl_library.cpp,
# src/base/crypto_library.cpp): only their headers are needed.
target_include_directories(quon_lumora_base PUBLIC ${CURL_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR})
target_compile_definitions(quon_lumora_base PUBLIC QUON_LUMORA_VERSION="${PROJECT_VERSION}")

quon_lumora_layer(posix FOLDERS platform/posix LAYERS base)
quon_lumora_layer(framework FOLDERS platform/framework LAYERS posix base PRIVATE PkgConfig::PNG)
quon_lumora_layer(diagnostics FOLDERS diagnostics LAYERS posix base PRIVATE PkgConfig::PCRE2)
quon_lumora_layer(backend FOLDERS backend LAYERS diagnostics posix base)
quon_lumora_layer(ownership FOLDERS ownership LAYERS backend diagnostics framework posix base
    PRIVATE Boost::headers)
quon_lumora_layer(account FOLDERS account LAYERS ownership posix base)
quon_lumora_layer(native_files FOLDERS native_files LAYERS ownership backend framework posix base)
quon_lumora_layer(install FOLDERS install LAYERS ownership backend diagnostics framework posix base
    PRIVATE LibArchive::LibArchive)
quon_lumora_layer(supervision FOLDERS supervision
    LAYERS install native_files ownership backend diagnostics framework posix base)
quon_lumora_layer(main FOLDERS main
    LAYERS supervision account install native_files ownership backend diagnostics framework posix base
    PRIVATE PkgConfig::BROTLI)
