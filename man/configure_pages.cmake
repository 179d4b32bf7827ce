# Run at install time (man/CMakeLists.txt): fills the installed paths into the
# manual pages. In roff a hyphen is written \-, so that a path copied from the
# rendered page still works.
foreach(dir BIN_DIR UNIT_DIR)
  if(NOT IS_ABSOLUTE "${CHARCOUNT_${dir}}")
    set(CHARCOUNT_${dir} "${CMAKE_INSTALL_PREFIX}/${CHARCOUNT_${dir}}")
  endif()
endforeach()
string(REPLACE "-" "\\-" CHARCOUNT_SERVER_BIN "${CHARCOUNT_BIN_DIR}/charcount-server")
string(REPLACE "-" "\\-" CHARCOUNT_SYSTEMD_UNIT "${CHARCOUNT_UNIT_DIR}/charcount-server.service")
foreach(page charcount.1 charcount-server.1)
  configure_file("${CHARCOUNT_MAN_SOURCE}/${page}" "${CHARCOUNT_MAN_STAGED}/${page}" @ONLY)
endforeach()
