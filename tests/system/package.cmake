# The Debian package, built with ./package.sh deb and installed with apt in a
# container that boots this machine's systemd (tests/system/package_test.sh).
# Skipped (77) where no container can boot, or the packaging tools are
# missing. It builds the package itself, on both cores: alone.
add_test(NAME system.package
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/package-test)
set_tests_properties(system.package PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 1200 RUN_SERIAL ON LABELS system)
