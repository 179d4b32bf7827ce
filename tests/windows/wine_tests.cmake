# The Windows build under Wine, registered when test.sh (or the developer)
# names a cross-built server:
#   -DCHARCOUNT_WINDOWS_SERVER=<build-win>/charcount-server.exe
#   -DCHARCOUNT_WINDOWS_CRT_COUNT=<build-win>/tests/windows/crt_count.exe
#   -DCHARCOUNT_WINE=wine (or the wine64 loader for a 64-bit build)
# Included from tests/CMakeLists.txt, beside the Linux registration.
set(CHARCOUNT_WINDOWS_SERVER "" CACHE FILEPATH "Cross-built charcount-server.exe to test under Wine")
set(CHARCOUNT_WINDOWS_CRT_COUNT "" CACHE FILEPATH "Cross-built crt_count.exe (the C runtime's text mode)")
set(CHARCOUNT_WINE "wine" CACHE STRING "Wine loader that runs the Windows programs")

if(CHARCOUNT_WINDOWS_SERVER)
  set(wine_dir ${CMAKE_CURRENT_SOURCE_DIR}/windows)
  set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
  set(in_wine "${wine_dir}/run-in-wine.sh ${CHARCOUNT_WINE} ${wine_prefix}")

  # One prefix is prepared once; every Windows program then runs in a light
  # copy of it with its own wineserver (run-in-wine.sh).
  add_test(NAME wine.prepare_prefix
           COMMAND ${wine_dir}/prepare-prefix.sh ${CHARCOUNT_WINE} ${wine_prefix})
  set_tests_properties(wine.prepare_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300
                       LABELS windows)

  # Every cross-built program (the 32-bit one too, when only a 64-bit build
  # can run here) needs no DLL beyond those Windows ships.
  set(CHARCOUNT_WINDOWS_PROGRAMS "${CHARCOUNT_WINDOWS_SERVER}" CACHE STRING
      "Cross-built programs whose DLL imports are checked")
  find_program(CHARCOUNT_OBJDUMP NAMES objdump x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump)
  foreach(program IN LISTS CHARCOUNT_WINDOWS_PROGRAMS)
    get_filename_component(build_name ${program} DIRECTORY)
    get_filename_component(build_name ${build_name} NAME)
    add_test(NAME wine.imports_only_system_dlls.${build_name}
             COMMAND ${wine_dir}/check-imports.sh ${CHARCOUNT_OBJDUMP} ${program})
    set_tests_properties(wine.imports_only_system_dlls.${build_name} PROPERTIES LABELS windows)
  endforeach()

  # The zip of each build (./package.sh zip --from): what it holds; the
  # build that runs here is unpacked and its server and client run under Wine.
  foreach(program IN LISTS CHARCOUNT_WINDOWS_PROGRAMS)
    get_filename_component(program_dir ${program} DIRECTORY)
    get_filename_component(build_name ${program_dir} NAME)
    set(zip_mode contents)
    if(program STREQUAL CHARCOUNT_WINDOWS_SERVER)
      set(zip_mode run ${CHARCOUNT_WINE} ${wine_prefix})
    endif()
    add_test(NAME wine.zip.${build_name}
             COMMAND bash ${wine_dir}/zip_test.sh ${PROJECT_SOURCE_DIR} ${program_dir}
                     ${CMAKE_CURRENT_BINARY_DIR}/zip-test-${build_name} ${zip_mode})
    set_tests_properties(wine.zip.${build_name} PROPERTIES FIXTURES_REQUIRED wine_prefix
                         TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS windows)
  endforeach()

  gtest_discover_tests(server_tests TEST_PREFIX "wine." TEST_LIST wine_server_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(network_tests TEST_PREFIX "wine." TEST_LIST wine_network_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(ipv6_tests TEST_PREFIX "wine." TEST_LIST wine_ipv6_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(file_limits_tests TEST_PREFIX "wine." TEST_LIST wine_file_limits_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(operator_tests TEST_PREFIX "wine." TEST_LIST wine_operator_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  # Senders' names through the test's own name server, on the Windows resolver.
  gtest_discover_tests(names_tests TEST_PREFIX "wine." TEST_LIST wine_names_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  # Every answer read afresh; each request waiting only for its own work.
  gtest_discover_tests(fresh_counts_tests TEST_PREFIX "wine." TEST_LIST wine_fresh_counts_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(concurrency_tests TEST_PREFIX "wine." TEST_LIST wine_concurrency_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(ending_tests TEST_PREFIX "wine." TEST_LIST wine_ending_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  # A send buffer that stays full; the exit command's entry the log's last.
  gtest_discover_tests(never_blocks_tests TEST_PREFIX "wine." TEST_LIST wine_never_blocks_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  # Files whose reads never return, from the tests' FUSE file system, which
  # Wine reads as any host file; nothing one request does stops the others.
  gtest_discover_tests(stuck_files_tests TEST_PREFIX "wine." TEST_LIST wine_stuck_files_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(shares_tests TEST_PREFIX "wine." TEST_LIST wine_shares_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  gtest_discover_tests(file_system_shares_tests TEST_PREFIX "wine." TEST_LIST wine_file_system_shares_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  # The folder served, the hosts answered, the reply rate.
  gtest_discover_tests(confinement_tests TEST_PREFIX "wine." TEST_LIST wine_confinement_tests
    DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  set(wine_test_lists wine_server_tests wine_network_tests wine_ipv6_tests wine_file_limits_tests
      wine_operator_tests wine_names_tests wine_fresh_counts_tests wine_concurrency_tests
      wine_ending_tests wine_never_blocks_tests wine_stuck_files_tests wine_shares_tests
      wine_file_system_shares_tests
      wine_confinement_tests)
  if(CHARCOUNT_WINDOWS_CRT_COUNT)
    add_executable(crt_differential_tests windows/crt_differential_test.cpp)
    target_link_libraries(crt_differential_tests PRIVATE blackbox_main)
    gtest_discover_tests(crt_differential_tests TEST_PREFIX "wine." TEST_LIST wine_crt_tests
      DISCOVERY_TIMEOUT 60 PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 600 LABELS windows)
    list(APPEND wine_test_lists wine_crt_tests)
  endif()

  # The environment that points the tests at the Windows build; set from a
  # script that CTest runs after the discovered tests are known, because a
  # list value does not pass through gtest_discover_tests' PROPERTIES.
  set(wine_environment_script ${CMAKE_CURRENT_BINARY_DIR}/wine_environment.cmake)
  file(WRITE ${wine_environment_script} "
set(wine_environment
  [==[CHARCOUNT_SERVER=${in_wine} ${CHARCOUNT_WINDOWS_SERVER}]==]
  [==[CHARCOUNT_CRT_COUNT=${in_wine} ${CHARCOUNT_WINDOWS_CRT_COUNT}]==]
  CHARCOUNT_LOG_EOL=crlf
  CHARCOUNT_TARGET=windows)
foreach(test IN LISTS ${wine_test_lists})
  set_tests_properties(\${test} PROPERTIES ENVIRONMENT \"\${wine_environment}\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${wine_environment_script})
endif()
