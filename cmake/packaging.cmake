# The installed tree and the Debian package: the program (and its headless
# twin), the bundled resources in share/quon-lumora/resources (found from the
# executable's own path), the desktop entry that registers the "quonlumora"
# link scheme, the hicolor icons and the AppStream metainfo.

include(GNUInstallDirs)

set(QUON_LUMORA_PACKAGE quon-lumora)

if(TARGET quon-lumora)
    install(TARGETS quon-lumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS quon-lumora-headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installer script and the backend wheel come with the backend product;
# the folder exists even when a build carries none of them.
set(QUON_LUMORA_RESOURCE_DEST ${CMAKE_INSTALL_DATADIR}/${QUON_LUMORA_PACKAGE}/resources)
install(DIRECTORY DESTINATION ${QUON_LUMORA_RESOURCE_DEST})
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/resources)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${QUON_LUMORA_RESOURCE_DEST}
            USE_SOURCE_PERMISSIONS)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/quon-lumora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ai.quon.lumora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 128 256 512)
    install(FILES ${QUON_LUMORA_ICON_DIR}/${size}x${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${QUON_LUMORA_PACKAGE}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUON_LUMORA_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quon")
set(CPACK_PACKAGE_CONTACT "Quon <support@quon.ai>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vireth Lumora Desktop App")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${QUON_LUMORA_PACKAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_LICENSE "AGPL-3.0-only")
# The libraries the binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-venv, xdg-utils")
include(CPack)
