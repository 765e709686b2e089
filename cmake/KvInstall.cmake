# Installation (cmake --install) and the Debian package (cpack -G DEB, see scripts/package).
include(GNUInstallDirs)

install(TARGETS kelvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvane)

# The manual page is made from the program's own --help and --version texts, so it never
# disagrees with them. Without help2man the install simply has no manual page.
find_program(KV_HELP2MAN help2man)
if(KV_HELP2MAN)
  set(kv_man ${CMAKE_CURRENT_BINARY_DIR}/kelvane-cli.1)
  add_custom_command(
    OUTPUT ${kv_man}
    COMMAND ${KV_HELP2MAN} --no-info --no-discard-stderr
            --name "deskew scanned pages" --output ${kv_man} $<TARGET_FILE:kelvane-cli>
    DEPENDS kelvane-cli
    COMMENT "Making the manual page of kelvane-cli")
  add_custom_target(kelvane-cli-man ALL DEPENDS ${kv_man})
  install(FILES ${kv_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VENDOR "The Kelvane developers")
set(CPACK_PACKAGE_CONTACT "The Kelvane developers <maintainers@users.noreply.c-seed-aa7ae015.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Deskews scanned pages")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelvane measures the skew of scanned pages, turns them back and writes them in their own format.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The shared libraries the binaries link are found by dpkg-shlibdeps and become the package's
# dependencies; the outside programs some inputs need are recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ghostscript, poppler-utils, img2pdf, qpdf")
include(CPack)
