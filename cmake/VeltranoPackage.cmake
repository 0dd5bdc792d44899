# What `make package` ships: the programs, the window module, the page with its chart library, the Expert
# Advisors and the documents. On Linux a Debian package (installed layout: bin/, lib/veltrano/,
# share/veltrano/web/v3, where the program looks for its page); on Windows a zip with everything beside
# veltrano.exe.
include(GNUInstallDirs)

set(veltrano_programs veltrano veltrano-analyze veltrano-sim veltrano-mt4-bridge-sim veltrano-link-sim
                      veltrano-tester)
if(NOT WIN32)
  # The long-run check is a developer's tool; the Windows zip carries the user's programs only.
  list(APPEND veltrano_programs veltrano-soak)
endif()
set(packaged_programs)
foreach(program IN LISTS veltrano_programs)
  if(TARGET ${program})
    list(APPEND packaged_programs ${program})
    if(WIN32)
      install(TARGETS ${program} RUNTIME DESTINATION .)
    else()
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endif()
endforeach()
# Everything the package carries, for a build that makes only that (the Windows check).
if(packaged_programs)
  add_custom_target(veltrano_packaged_programs DEPENDS ${packaged_programs})
endif()
# The GTK/WebKitGTK window, loaded only when a display answers.
if(TARGET veltrano_window AND NOT WIN32)
  install(TARGETS veltrano_window LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/veltrano)
endif()

if(WIN32)
  set(veltrano_data_dir .)
  set(veltrano_doc_dir docs)
else()
  set(veltrano_data_dir ${CMAKE_INSTALL_DATADIR}/veltrano)
  set(veltrano_doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()
# The page, its vendor folder (the chart library copied in at build time) included; never the tests.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/v3 DESTINATION ${veltrano_data_dir}/web
        PATTERN "*.map" EXCLUDE)
# The account guard's presets lie beside the page, under the same resource root.
install(FILES ${PROJECT_SOURCE_DIR}/data/guard-presets.json DESTINATION ${veltrano_data_dir}/data)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${veltrano_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${veltrano_doc_dir})
foreach(expert_dir mql5 mql4)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${expert_dir})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${expert_dir} DESTINATION ${veltrano_data_dir})
  endif()
endforeach()

# The Windows read-me as Notepad shows it right: UTF-8 with its byte order mark (kept from the source
# file) and CR LF line ends, whatever the checkout's. Made in every build, so that its test runs on Linux.
set(VELTRANO_LISEZ_MOI ${CMAKE_BINARY_DIR}/packaging/LISEZ-MOI.txt)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/LISEZ-MOI.txt ${VELTRANO_LISEZ_MOI} @ONLY NEWLINE_STYLE CRLF)

if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/veltrano.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/veltrano.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  file(GLOB manual_pages ${PROJECT_SOURCE_DIR}/packaging/linux/*.1)
  foreach(page IN LISTS manual_pages)
    get_filename_component(page_name ${page} NAME)
    set(compressed ${CMAKE_BINARY_DIR}/man/${page_name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND gzip -9 -n -c ${page} > ${compressed}
      DEPENDS ${page})
    list(APPEND compressed_pages ${compressed})
  endforeach()
  add_custom_target(veltrano_manual_pages ALL DEPENDS ${compressed_pages})
  install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${VELTRANO_LISEZ_MOI} DESTINATION .)
  # Windows has no zone files of its own: the tester's zones (--tz Europe/Paris) are read from the
  # zoneinfo folder beside the program, copied from the build machine's database (posix/ and right/
  # repeat it; right/ counts leap seconds, which a trading day does not).
  set(VELTRANO_ZONEINFO_DIR /usr/share/zoneinfo CACHE PATH "Zone database shipped with the Windows zip")
  if(EXISTS ${VELTRANO_ZONEINFO_DIR}/Europe/Paris)
    install(DIRECTORY ${VELTRANO_ZONEINFO_DIR}/ DESTINATION zoneinfo
            PATTERN "posix" EXCLUDE PATTERN "right" EXCLUDE PATTERN "posixrules" EXCLUDE
            PATTERN "localtime" EXCLUDE)
  else()
    message(WARNING "${VELTRANO_ZONEINFO_DIR}: no zone database, the Windows tester knows fixed offsets only")
  endif()
endif()

set(CPACK_PACKAGE_NAME veltrano)
set(CPACK_PACKAGE_VENDOR "Veltrano")
set(CPACK_PACKAGE_CONTACT "Veltrano <veltrano@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Assistant de trading pour comptes MetaTrader (MT5, MT4)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME veltrano-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Tableau de bord, analyse multi-unites de temps, ordres et AUTO TRADE pour MetaTrader.\n Sans terminal MetaTrader, un terminal MetaTrader 5 simule sert de compte de demonstration.")
  # Declared by hand rather than by dpkg-shlibdeps, which would make the window's GTK and WebKit
  # libraries hard dependencies: serving the page to a browser needs neither. scripts/checks/70-package
  # checks that every library the programs link directly comes from a package named here.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libsodium23, libsecret-1-0, libglib2.0-0")
  # Libraries that only some builds link (the crash report's named stack) add their packages.
  get_property(extra_depends GLOBAL PROPERTY VELTRANO_DEBIAN_DEPENDS)
  foreach(package IN LISTS extra_depends)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${package}")
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgtk-3-0, libwebkit2gtk-4.1-0, gnome-keyring")
endif()
include(CPack)
