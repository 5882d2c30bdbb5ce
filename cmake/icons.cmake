# The program's icons: tools/make_icons turns the one source image into the
# PNG sizes the desktop uses, icon.ico and icon.icns, and the default window
# icon compiled into the core. The tray's themed glyphs are drawn as SVG.

add_executable(make_icons ${PROJECT_SOURCE_DIR}/tools/make_icons/make_icons.cpp)
target_compile_options(make_icons PRIVATE ${QUON_LUMORA_WARNINGS})
target_link_libraries(make_icons PRIVATE PkgConfig::PNG)

set(QUON_LUMORA_ICON_SOURCE ${PROJECT_SOURCE_DIR}/icons/icon-source.png)
set(QUON_LUMORA_ICON_DIR ${CMAKE_BINARY_DIR}/generated/icons)
set(QUON_LUMORA_ICON_FILES
    ${QUON_LUMORA_ICON_DIR}/32x32.png ${QUON_LUMORA_ICON_DIR}/128x128.png ${QUON_LUMORA_ICON_DIR}/256x256.png
    ${QUON_LUMORA_ICON_DIR}/512x512.png ${QUON_LUMORA_ICON_DIR}/icon.ico ${QUON_LUMORA_ICON_DIR}/icon.icns)
set(QUON_LUMORA_WINDOW_ICON ${QUON_LUMORA_ICON_DIR}/default_window_icon.cpp)

add_custom_command(
    OUTPUT ${QUON_LUMORA_ICON_FILES} ${QUON_LUMORA_WINDOW_ICON}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUON_LUMORA_ICON_DIR}
    COMMAND make_icons ${QUON_LUMORA_ICON_SOURCE} ${QUON_LUMORA_ICON_DIR}
    DEPENDS make_icons ${QUON_LUMORA_ICON_SOURCE}
    COMMENT "Generating the icons"
    VERBATIM)
add_custom_target(quon_lumora_icons ALL DEPENDS ${QUON_LUMORA_ICON_FILES})

target_sources(quon_lumora_main PRIVATE ${QUON_LUMORA_WINDOW_ICON})

set(QUON_LUMORA_TRAY_ICONS ${PROJECT_SOURCE_DIR}/icons/quon-lumora-tray-light.svg
                           ${PROJECT_SOURCE_DIR}/icons/quon-lumora-tray-dark.svg)
