# The Windows delivery: `cpack -G ZIP` in the cross build gives
# kx_grd10-windows-x64.zip with kx_grd10.exe, the README and, when the
# manual page is there and groff can render it, the manual as plain text.
install(TARGETS kx_grd10 RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

set(KX_MAN_PAGE ${PROJECT_SOURCE_DIR}/docs/kx_grd10.1)
find_program(KX_GROFF groff)
if(EXISTS ${KX_MAN_PAGE} AND KX_GROFF)
  set(KX_MAN_TEXT ${CMAKE_BINARY_DIR}/kx_grd10.txt)
  # Plain ASCII: no overstrikes, no escape sequences.
  add_custom_command(OUTPUT ${KX_MAN_TEXT}
    COMMAND ${KX_GROFF} -man -Tascii -P-cbou ${KX_MAN_PAGE} > ${KX_MAN_TEXT}
    DEPENDS ${KX_MAN_PAGE}
    VERBATIM)
  add_custom_target(kx_grd10_manual ALL DEPENDS ${KX_MAN_TEXT})
  install(FILES ${KX_MAN_TEXT} DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kx_grd10)
set(CPACK_PACKAGE_FILE_NAME kx_grd10-windows-x64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Security level changer for a multi-node board")
include(CPack)
