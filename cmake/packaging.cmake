# The installed tree and the Debian package: the program (and its headless
# twin), the bundled resources in share/quon-lumora/resources (found from the
# executable's own path), the desktop entry that registers the "quonlumora"
# link scheme, the hicolor icons and the AppStream metainfo. The desktop entry
# and the metainfo are named after the application id, which the program
# also registers with the desktop session and gives its windows as their
# class, so that a session manager and a software centre find one program.

include(GNUInstallDirs)

set(QUON_LUMORA_PACKAGE quon-lumora)

if(TARGET quon-lumora)
    install(TARGETS quon-lumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS quon-lumora-headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) also drops what the compiler noted in
# the programs, as Debian's own tools do.
install(CODE "set(quon_lumora_strip \"${CMAKE_STRIP}\")\nset(quon_lumora_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
if(CMAKE_INSTALL_DO_STRIP AND quon_lumora_strip)
    foreach(program quon-lumora quon-lumora-headless)
        set(file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${quon_lumora_bindir}/${program}")
        if(EXISTS "${file}")
            execute_process(COMMAND "${quon_lumora_strip}" --remove-section=.comment --remove-section=.note "${file}"
                            RESULT_VARIABLE failed)
            if(failed)
                message(FATAL_ERROR "could not strip the notes of ${file}")
            endif()
        endif()
    endforeach()
endif()
]])

# The installer script and the backend wheel come with the backend product;
# the folder exists even when a build carries none of them, with a note on
# what belongs in it.
set(QUON_LUMORA_RESOURCE_DEST ${CMAKE_INSTALL_DATADIR}/${QUON_LUMORA_PACKAGE}/resources)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/resources/README DESTINATION ${QUON_LUMORA_RESOURCE_DEST})
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/resources)
    # Debian's modes, not the checkout's; bash runs the installer script, so
    # nothing in it needs to be executable.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${QUON_LUMORA_RESOURCE_DEST}
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
            DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/ai.quon.lumora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ai.quon.lumora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 128 256 512)
    install(FILES ${QUON_LUMORA_ICON_DIR}/${size}x${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${QUON_LUMORA_PACKAGE}.png)
endforeach()
install(FILES ${QUON_LUMORA_TRAY_ICONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The tray glyph that panels recolour to their own foreground.
install(FILES ${PROJECT_SOURCE_DIR}/icons/quon-lumora-tray-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)

# What Debian asks of every package: the licence, the changelog (a native
# package, one without a Debian revision, names it changelog.gz) and the
# manual pages, compressed the way dpkg and man expect (gzip -9n, so the
# bytes do not depend on the time of the build).
set(QUON_LUMORA_DOC_DEST ${CMAKE_INSTALL_DATADIR}/doc/${QUON_LUMORA_PACKAGE})
set(QUON_LUMORA_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${QUON_LUMORA_PACKAGING_OUT})
function(quon_lumora_gzip source target)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip ${source} failed")
    endif()
endfunction()
quon_lumora_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${QUON_LUMORA_PACKAGING_OUT}/changelog.gz)
# The licence's full text goes into the copyright file (Debian's shared
# licence folder has no AGPL), as a continuation of its License paragraph:
# every line indented by one blank, an empty line written as ".".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/LICENSE)
execute_process(COMMAND sed -e "s/^$/./" -e "s/^/ /" ${PROJECT_SOURCE_DIR}/LICENSE
                OUTPUT_VARIABLE QUON_LUMORA_LICENSE_TEXT RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "could not read ${PROJECT_SOURCE_DIR}/LICENSE")
endif()
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright QUON_LUMORA_COPYRIGHT_HEAD)
file(CONFIGURE OUTPUT ${QUON_LUMORA_PACKAGING_OUT}/copyright
     CONTENT "${QUON_LUMORA_COPYRIGHT_HEAD}${QUON_LUMORA_LICENSE_TEXT}" @ONLY)
install(FILES ${QUON_LUMORA_PACKAGING_OUT}/copyright ${QUON_LUMORA_PACKAGING_OUT}/changelog.gz
        DESTINATION ${QUON_LUMORA_DOC_DEST})
foreach(page quon-lumora.1 quon-lumora-headless.1)
    quon_lumora_gzip(${PROJECT_SOURCE_DIR}/packaging/man/${page} ${QUON_LUMORA_PACKAGING_OUT}/${page}.gz)
    install(FILES ${QUON_LUMORA_PACKAGING_OUT}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/quon-ai/vireth-lumora")
set(CPACK_PACKAGE_DESCRIPTION
    "The native desktop shell of the Vireth Lumora AI workstation. It installs,
starts and supervises the local morvane backend on a loopback port and shows
the Vireth Lumora web interface in one window, with a tray icon, launch at
login and links in the quonlumora scheme.
.
The backend itself is not part of this package. Its installer script
(install.sh) and wheel (backend-wheel/) go into the folder
QUON_LUMORA_RESOURCES names, into ~/.local/share/quon-lumora/resources for
one user, or into /usr/local/share/quon-lumora/resources for every user;
an existing install in ~/.morvane/lumora is used as it is.")
# The libraries the binaries link, as dpkg-shlibdeps finds them; libcurl,
# libcrypto, libarchive and libnotify, which they open when they first need
# them and so do not link; and the opener that sign-in and links go through.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.88), libssl3 (>= 3.0.0), libarchive13 (>= 3.6.2), libnotify4 (>= 0.8.1), xdg-utils")
# The backend's installer needs Python; pkexec installs the system packages
# it asks for (without it the window shows the command to run instead).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-venv, pkexec")
include(CPack)

