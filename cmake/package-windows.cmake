# The Windows delivery: `cpack -G ZIP` in the cross build gives
# kx_grd10-windows-x64.zip with kx_grd10.exe and kx_board.exe, the README and, when the
# manual pages are there and groff can render them, the manuals as plain text.
install(TARGETS kx_grd10 kx_board_program RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

find_program(KX_GROFF groff)
foreach(program kx_grd10 kx_board)
  set(KX_MAN_PAGE ${PROJECT_BINARY_DIR}/${program}.1)  # with the version stamped
  if(EXISTS ${KX_MAN_PAGE} AND KX_GROFF)
    set(KX_MAN_TEXT ${CMAKE_BINARY_DIR}/${program}.txt)
    # Plain ASCII: no overstrikes, no escape sequences.
    add_custom_command(OUTPUT ${KX_MAN_TEXT}
      COMMAND ${KX_GROFF} -man -Tascii -P-cbou ${KX_MAN_PAGE} > ${KX_MAN_TEXT}
      DEPENDS ${KX_MAN_PAGE}
      VERBATIM)
    add_custom_target(${program}_manual ALL DEPENDS ${KX_MAN_TEXT})
    install(FILES ${KX_MAN_TEXT} DESTINATION .)
  endif()
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kx_grd10)
set(CPACK_PACKAGE_FILE_NAME kx_grd10-windows-x64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Security level changer for a multi-node board")
include(CPack)
