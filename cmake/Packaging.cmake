# Installation as a lab runs it, and the Debian packages:
#   cpack -G DEB   (in the build folder, or the "package" target)
# gives orvane-boards-server_<version>_<arch>.deb (server, plugins, tools, service,
# configuration, man pages) and orvane-sim_<version>_<arch>.deb (simulated vendor
# libraries). The folders are set in cmake/InstallLayout.cmake.

set(_orvane_pkg ${CMAKE_BINARY_DIR}/packaging)
set(_orvane_programs orvane-boards-server orvane-client orvane-inspect)

# Links in bin/ to the programs in their private folder.
file(RELATIVE_PATH _orvane_to_pkglib /${CMAKE_INSTALL_BINDIR} /${ORVANE_INSTALL_PKGLIBDIR})
file(MAKE_DIRECTORY ${_orvane_pkg}/links)
foreach(program IN LISTS _orvane_programs)
  if(TARGET ${program})
    file(CREATE_LINK ${_orvane_to_pkglib}/${program} ${_orvane_pkg}/links/${program} SYMBOLIC)
    install(FILES ${_orvane_pkg}/links/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The replay plugin ships in ORVANE_INSTALL_BOARDSDIR beside the board plugins.
if(TARGET Varkos2_Replay)
  install(TARGETS Varkos2_Replay LIBRARY DESTINATION ${ORVANE_INSTALL_BOARDSDIR})
endif()

# The service's configuration: the demo's boards, storage in /var/lib/orvane/data, and
# (when the demo does not say otherwise) listening on loopback only, as the service would
# otherwise offer the high voltage to the whole network (docs/security.md).
set(_orvane_demo ${PROJECT_SOURCE_DIR}/config/orvane_config_qdcpos.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_orvane_demo})
file(READ ${_orvane_demo} _orvane_config)
set(_orvane_demo_storage "\"file_path\": \"../data\"")
string(FIND "${_orvane_config}" "${_orvane_demo_storage}" _orvane_at)
if(_orvane_at EQUAL -1)
  message(FATAL_ERROR "${_orvane_demo} no longer has ${_orvane_demo_storage}: "
                      "update the service configuration in cmake/Packaging.cmake")
endif()
string(REPLACE "${_orvane_demo_storage}" "\"file_path\": \"/var/lib/orvane/data\""
       _orvane_config "${_orvane_config}")
if(NOT _orvane_config MATCHES "\"network\"")
  string(REGEX REPLACE "^{\n" "{\n  \"network\": {\n    \"listen\": \"localhost\"\n  },\n"
         _orvane_config "${_orvane_config}")
endif()
file(CONFIGURE OUTPUT ${_orvane_pkg}/orvane_config.json CONTENT "${_orvane_config}" @ONLY)
# A /usr installation keeps its configuration in /etc (as GNUInstallDirs does); any other
# prefix keeps it inside. Decided at install time, where cpack's prefix is known.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_orvane_etc /etc/orvane)
  else()
    set(_orvane_etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/orvane\")
  endif()
  file(INSTALL \"${_orvane_pkg}/orvane_config.json\" DESTINATION \"\${_orvane_etc}\")")

# The unit names the package's paths (/usr/bin, /etc/orvane, /var/lib/orvane).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvane-boards-server.service
        DESTINATION lib/systemd/system)

# Man pages from each program's --help (help2man, Debian package help2man), with the
# sections of docs/man/<program>.h2m. Not in sanitizer builds, which nobody packages.
find_program(ORVANE_HELP2MAN help2man)
set(_orvane_man_names
  "orvane-boards-server=data-acquisition server for board plugins, with a WebSocket interface"
  "orvane-client=send one message to the Orvane board server and print the reply"
  "orvane-inspect=check and convert files recorded by the Orvane board server")
set(_orvane_man_pages "")
if(ORVANE_HELP2MAN AND NOT ORVANE_SANITIZE)
  file(MAKE_DIRECTORY ${_orvane_pkg}/man)
  foreach(entry IN LISTS _orvane_man_names)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${_orvane_pkg}/man/${program}.1)
    set(include ${PROJECT_SOURCE_DIR}/docs/man/${program}.h2m)
    # Found through PATH, so that the usage line names the program and not the build folder.
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${program}>:/usr/bin:/bin"
              ${ORVANE_HELP2MAN} --no-info --no-discard-stderr
              --version-string=${PROJECT_VERSION} --name=${summary} --include=${include}
              --output=${page} ${program}
      COMMAND gzip -9nf ${page}
      DEPENDS ${program} ${include}
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND _orvane_man_pages ${page}.gz)
  endforeach()
  add_custom_target(orvane_man ALL DEPENDS ${_orvane_man_pages})
  if(TARGET test_packaging)
    add_dependencies(test_packaging orvane_man)
  endif()
  install(FILES ${_orvane_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT ORVANE_SANITIZE)
  message(STATUS "help2man not found (Debian: help2man): no man pages, and the package has none")
endif()

# Debian packages.
set(ORVANE_PACKAGE_MAINTAINER "Orvane maintainers <orvane@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-boards-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Dependencies from the shared libraries the files need. The vendor libraries the board
# plugins need come with the boards, from no Debian package, and are left out.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvane-boards-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS orvane-sim)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
"data-acquisition server for front-end electronics boards
Loads board plugins, configures the boards, runs processing chains (spectra,
time of flight, position, images, oscilloscope, rates, recording, high voltage)
and serves them over a WebSocket endpoint with a live dashboard. Runs as the
systemd service orvane-boards-server, configured by /etc/orvane/orvane_config.json.
Includes the command-line tools orvane-client and orvane-inspect.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME orvane-sim)
set(CPACK_DEBIAN_SIM_DESCRIPTION
"simulated vendor libraries for the Orvane board server
Stand-ins for the board vendors' driver libraries: a gamma source seen by the
position-sensitive QDC and a high-voltage supply whose channels ramp and trip.
With this package the server runs without hardware; do not install it beside
the real vendor libraries, as the board plugins prefer it.")

include(CPack)
cpack_add_component(server DISPLAY_NAME "Board server")
cpack_add_component(sim DISPLAY_NAME "Simulated vendor libraries" DEPENDS server)
