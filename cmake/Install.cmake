# What "cmake --install" lays out below the prefix (GNUInstallDirs; absolute
# CMAKE_INSTALL_SYSCONFDIR, LOCALSTATEDIR or DATADIR are used as given):
#   bin/                   vestra, orvalle, orvalle-diff (orvalle's difference
#                          utility), tplverify
#   etc/vestra/            vestra.conf, the sample configuration with its paths
#                          pointing into the installation, and templates/
#   share/vestra/bases/    the bundled base set, signed with the programs' key
#   var/lib/vestra/        the daemon's working folders: control (mode 0700),
#                          queue, quarantine, backup, stat, skanter; and
#                          orvalle's: reserve (its reserve copies, mode 0700),
#                          updates (the site folder its configuration names)
#   var/log/vestra/        the daemon's log
#   var/log/orvalle/       orvalle's report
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

# Empty folders in the build folder, installed as the working folders. The
# daemon's user is given only what the daemon writes (its working folders and
# its log folder, which the administrator hands over); the folders above them
# and orvalle's own folders stay root's, since orvalle runs as root and
# refuses folders another user could change.
set(vestra_layout ${CMAKE_BINARY_DIR}/install-layout)
foreach(folder IN ITEMS top/vestra daemon/queue daemon/quarantine daemon/backup daemon/stat daemon/skanter
                        site/updates log/vestra log/orvalle private/control private/reserve)
  file(MAKE_DIRECTORY ${vestra_layout}/${folder})
endforeach()
set(vestra_open_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(vestra_folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(vestra_private_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(vestra_state ${CMAKE_INSTALL_LOCALSTATEDIR}/lib/vestra)
# var/lib/vestra: root's, open to pass through for the daemon's user.
install(DIRECTORY ${vestra_layout}/top/vestra DESTINATION ${CMAKE_INSTALL_LOCALSTATEDIR}/lib
        DIRECTORY_PERMISSIONS ${vestra_open_mode})
set(vestra_daemon_folders queue quarantine backup stat skanter)
list(TRANSFORM vestra_daemon_folders PREPEND ${vestra_layout}/daemon/)
install(DIRECTORY ${vestra_daemon_folders} DESTINATION ${vestra_state} DIRECTORY_PERMISSIONS ${vestra_folder_mode})
# The site folder orvalle's configuration names.
install(DIRECTORY ${vestra_layout}/site/updates DESTINATION ${vestra_state} DIRECTORY_PERMISSIONS ${vestra_open_mode})
install(DIRECTORY ${vestra_layout}/log/vestra ${vestra_layout}/log/orvalle DESTINATION ${CMAKE_INSTALL_LOCALSTATEDIR}/log
        DIRECTORY_PERMISSIONS ${vestra_folder_mode})
# The daemon obeys its control folder only when nobody else may write to it;
# orvalle's reserve copies are nobody else's either.
install(DIRECTORY ${vestra_layout}/private/control ${vestra_layout}/private/reserve DESTINATION ${vestra_state}
        DIRECTORY_PERMISSIONS ${vestra_private_mode})
