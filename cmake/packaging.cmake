# What `cmake --install` puts in place and what `cpack -G DEB` packs: the
# program and its documents, nothing of the tests, bundles or benchmarks.
include(GNUInstallDirs)

install(TARGETS vell-plugin-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Documents: share/doc/vell-plugin-host, and the man page that docs/ makes
# from the help texts.
install(FILES README.md docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VELL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME vell-plugin-host)
set(CPACK_PACKAGE_VENDOR "vell-plugin-host developers")
set(CPACK_PACKAGE_CONTACT "vell-plugin-host developers <vell-plugin-host@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Helper process that hosts VST3 plug-ins for a music application")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The dependencies are the shared libraries the program links, found by
# dpkg-shlibdeps: run-time packages only, no compilers or test tools.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
