# The program's folders, each a static library. A folder includes only the
# folders below it (src/ lists them top to bottom), and the build holds it:
# a library sees the headers of its own folder and of the layers it links,
# nothing else, so an include that runs up the list fails to compile.
#
# Every layer's include root is a folder of the build tree that holds links
# to exactly its own source folders' entries (build/layers/<layer>/<folder>/x
# -> src/<folder>/x); linking a layer adds its root to the includer's path.
# A folder's internal/ is its own: it is left out of that root and linked
# from a second one (build/layers/<layer>-internal/<folder>/internal), which
# only the layer itself and its tests see, through the INTERFACE target
# quon_lumora_<layer>_internal. So "folder/internal/x.hpp" does not compile
# in a layer above, and the interface of a layer is what lies outside its
# internal/.
#
# An include that climbs ("../folder/x.hpp") is looked up beside the file
# first, past every root: the configure step refuses one in src/.

set(QUON_LUMORA_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# Links `root`/x to `folder`/x for every entry x of `folder` but internal/,
# and drops the links of entries no longer there.
function(quon_lumora_link_entries root folder)
    if(IS_SYMLINK ${root})
        file(REMOVE ${root})  # the whole folder, as trees before internal/ linked it
    endif()
    file(MAKE_DIRECTORY ${root})
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${folder} ${folder}/*)
    list(REMOVE_ITEM entries internal)
    file(GLOB links LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
    foreach(link IN LISTS links)
        if(NOT link IN_LIST entries)
            file(REMOVE ${root}/${link})
        endif()
    endforeach()
    foreach(entry IN LISTS entries)
        if(NOT IS_SYMLINK ${root}/${entry})
            file(CREATE_LINK ${folder}/${entry} ${root}/${entry} SYMBOLIC)
        endif()
    endforeach()
endfunction()

# Fails the configure step on an include in `files` that climbs out of its
# folder with "..".
function(quon_lumora_refuse_climbing_includes)
    foreach(file IN LISTS ARGN)
        file(STRINGS ${file} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
        if(climbing)
            file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
            message(FATAL_ERROR "${relative}: an include climbs with \"..\" past the layers: ${climbing}")
        endif()
    endforeach()
endfunction()

# quon_lumora_layer(NAME FOLDERS folder... [LAYERS below...] [PUBLIC libs...]
#                   [PRIVATE libs...])
# Defines quon_lumora_NAME from every .cpp below the folders.
function(quon_lumora_layer name)
    cmake_parse_arguments(L "" "" "FOLDERS;LAYERS;PUBLIC;PRIVATE" ${ARGN})
    set(sources)
    set(root ${QUON_LUMORA_LAYER_ROOT}/${name})
    set(internal_root ${QUON_LUMORA_LAYER_ROOT}/${name}-internal)
    foreach(folder IN LISTS L_FOLDERS)
        set(source_folder ${PROJECT_SOURCE_DIR}/src/${folder})
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${source_folder}/*.cpp)
        list(APPEND sources ${found})
        file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${source_folder}/*.hpp)
        quon_lumora_refuse_climbing_includes(${found} ${headers})
        quon_lumora_link_entries(${root}/${folder} ${source_folder})
        file(MAKE_DIRECTORY ${internal_root}/${folder})
        if(EXISTS ${source_folder}/internal AND NOT IS_SYMLINK ${internal_root}/${folder}/internal)
            file(CREATE_LINK ${source_folder}/internal ${internal_root}/${folder}/internal SYMBOLIC)
        endif()
    endforeach()
    set(target quon_lumora_${name})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${root})
    add_library(${target}_internal INTERFACE)
    target_include_directories(${target}_internal INTERFACE ${internal_root})
    target_link_libraries(${target} PRIVATE ${target}_internal)
    target_compile_options(${target} PRIVATE ${QUON_LUMORA_WARNINGS})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${QUON_LUMORA_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
    set(layers)
    foreach(layer IN LISTS L_LAYERS)
        list(APPEND layers quon_lumora_${layer})
    endforeach()
    target_link_libraries(${target} PUBLIC ${layers} ${L_PUBLIC} PRIVATE ${L_PRIVATE})
endfunction()

# Bottom to top. Each names the layers its files include, and no others.
quon_lumora_layer(base FOLDERS base
    PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
    PRIVATE Boost::headers ${CMAKE_DL_LIBS})
# libcurl, libcrypto and libarchive are opened on first use
# (src/base/curl_library.cpp, crypto_library.cpp, archive_library.cpp): only
# their headers are needed.
target_include_directories(quon_lumora_base PUBLIC ${CURL_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR}
                                                   ${LibArchive_INCLUDE_DIRS})
target_compile_definitions(quon_lumora_base PUBLIC QUON_LUMORA_VERSION="${PROJECT_VERSION}")

quon_lumora_layer(posix FOLDERS platform/posix LAYERS base)
quon_lumora_layer(framework FOLDERS platform/framework LAYERS posix base PRIVATE PkgConfig::PNG)
quon_lumora_layer(diagnostics FOLDERS diagnostics LAYERS posix base PRIVATE PkgConfig::PCRE2)
quon_lumora_layer(backend FOLDERS backend LAYERS diagnostics posix base)
quon_lumora_layer(ownership FOLDERS ownership LAYERS backend diagnostics framework posix base
    PRIVATE Boost::headers)
quon_lumora_layer(account FOLDERS account LAYERS ownership posix base)
quon_lumora_layer(native_files FOLDERS native_files LAYERS ownership backend framework posix base)
quon_lumora_layer(install FOLDERS install LAYERS ownership backend diagnostics framework posix base)
quon_lumora_layer(supervision FOLDERS supervision
    LAYERS install native_files ownership backend diagnostics framework posix base)
quon_lumora_layer(main FOLDERS main
    LAYERS supervision account install native_files ownership backend diagnostics framework posix base
    PRIVATE PkgConfig::BROTLI)
