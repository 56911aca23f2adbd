# Installation in the file system hierarchy and the Debian package (scripts/package.sh).
include(GNUInstallDirs)

set(KIMBX_PACKAGE kimbx-manager)
set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${KIMBX_PACKAGE})
set(KIMBX_APP_ID de.quendel_electronic.kimbx_manager)

install(TARGETS KIMBX-Manager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The command line beside it (output name kimbx).
install(TARGETS kimbx_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# kimbx report's documents are made by kimbx-report, which kimbx finds there.
install(TARGETS kimbx_report_cli RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${KIMBX_PACKAGE})
# The catalogue in a folder of the program's own, where no other "default" domain can meet it.
install(FILES ${KIMBX_MO}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${KIMBX_PACKAGE}/locale/en/LC_MESSAGES)
install(FILES ${CMAKE_SOURCE_DIR}/udev/70-kimbx-ftdi.rules DESTINATION lib/udev/rules.d)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${KIMBX_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kimbx-manager.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${KIMBX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
# What the manual links to: the example files of the command line and its end-of-line test plan,
# and the developer's pages on benchmarks and fuzzing.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN "*.sh" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
install(FILES ${CMAKE_SOURCE_DIR}/fuzz/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/fuzz)
# Debian wants the changelog and the manual pages compressed.
set(KIMBX_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
set(KIMBX_MANPAGE ${CMAKE_BINARY_DIR}/KIMBX-Manager.1.gz)
set(KIMBX_CLI_MANPAGE ${CMAKE_BINARY_DIR}/kimbx.1.gz)
add_custom_command(
    OUTPUT ${KIMBX_CHANGELOG} ${KIMBX_MANPAGE} ${KIMBX_CLI_MANPAGE}
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${KIMBX_CHANGELOG}
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/KIMBX-Manager.1 > ${KIMBX_MANPAGE}
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/kimbx.1 > ${KIMBX_CLI_MANPAGE}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/packaging/KIMBX-Manager.1
            ${CMAKE_SOURCE_DIR}/packaging/kimbx.1)
add_custom_target(compressed_docs ALL DEPENDS ${KIMBX_CHANGELOG} ${KIMBX_MANPAGE} ${KIMBX_CLI_MANPAGE})
install(FILES ${KIMBX_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${KIMBX_MANPAGE} ${KIMBX_CLI_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KIMBX_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quendel-electronic")
set(CPACK_PACKAGE_CONTACT "quendel-electronic <service@quendel-electronic.de>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "setup and service tool for KIMB(X) industrial sensors")
set(CPACK_PACKAGE_DESCRIPTION
    "KIMBX-Manager connects to one KIMB(X) sensor through an FTDI USB serial
adapter, reads out and edits its parameters, sends them back with
verification, calibrates it, saves and loads settings files, records
measurement series, writes its ID, edits single EEPROM bytes and updates its
firmware from an Intel HEX file. A simulated sensor is built in. The command
line kimbx does the same for production lines and scripts, with plain exit
codes.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded as plugins, so no library dependency shows them: the SVG icon engine for the window
# icon, the X11 platform of Qt, and the SQL drivers of the sensor history: SQLite for the default
# history (without it an install without recommended packages has none), PostgreSQL for a plant's
# shared one. The certificates and history reports embed DejaVu Sans, loaded from its file.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6svg6, qt6-qpa-plugins, libqt6sql6-sqlite, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-psql")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quendel-electronic.de")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
