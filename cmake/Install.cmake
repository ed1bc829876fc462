# What "cmake --install" lays out below the prefix (GNUInstallDirs; absolute
# CMAKE_INSTALL_SYSCONFDIR, LOCALSTATEDIR or DATADIR are used as given):
#   bin/                   vestra, orvalle, orvalle-diff (orvalle's difference
#                          utility), tplverify
#   etc/vestra/            vestra.conf, the sample configuration with its paths
#                          pointing into the installation, and templates/
#   share/vestra/bases/    the bundled base set, signed with the programs' key
#   var/lib/vestra/        the daemon's working folders: control (mode 0700),
#                          queue, quarantine, backup, stat, skanter; and
#                          orvalle's: reserve (its reserve copies), updates
#                          (the site folder its configuration names)
#   var/log/vestra/        its log, and orvalle's
#   var/db/zum/            orvalle's product list, applications.setup
#   etc/vestra/orvalle.conf  orvalle's configuration (mode 0600)
# An installed vestra.conf that differs from the sample is kept; the sample
# then goes beside it as vestra.conf.new.
set(vestra_programs vestra orvalle orvalle-diff tplverify)
foreach(program IN LISTS vestra_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/templates DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/vestra)
install(CODE "
  set(VESTRA_CONF_SOURCE \"${PROJECT_SOURCE_DIR}/etc/vestra.conf\")
  set(VESTRA_CONF_SCRATCH \"${CMAKE_BINARY_DIR}/install-config\")
  set(VESTRA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VESTRA_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(VESTRA_LOCALSTATEDIR \"${CMAKE_INSTALL_LOCALSTATEDIR}\")
  set(VESTRA_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_config.cmake\")")

if(TARGET bundled_bases)
  install(DIRECTORY ${VESTRA_BUNDLED_BASES}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vestra/bases)
endif()

# Empty folders in the build folder, installed as the working folders.
set(vestra_layout ${CMAKE_BINARY_DIR}/install-layout)
foreach(folder IN ITEMS lib/vestra/queue lib/vestra/quarantine lib/vestra/backup lib/vestra/stat
                        lib/vestra/skanter lib/vestra/reserve lib/vestra/updates log/vestra private/control)
  file(MAKE_DIRECTORY ${vestra_layout}/${folder})
endforeach()
set(vestra_folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
# Only the gateway's own folders get its mode: var/lib and var/log stay open
# to the owner user it runs as.
install(DIRECTORY ${vestra_layout}/lib/vestra DESTINATION ${CMAKE_INSTALL_LOCALSTATEDIR}/lib
        DIRECTORY_PERMISSIONS ${vestra_folder_mode})
install(DIRECTORY ${vestra_layout}/log/vestra DESTINATION ${CMAKE_INSTALL_LOCALSTATEDIR}/log
        DIRECTORY_PERMISSIONS ${vestra_folder_mode})
# The daemon obeys its control folder only when nobody else may write to it.
install(DIRECTORY ${vestra_layout}/private/control DESTINATION ${CMAKE_INSTALL_LOCALSTATEDIR}/lib/vestra
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
