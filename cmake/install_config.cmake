# Installs the sample configuration (etc/vestra.conf) with its placeholders
# replaced by the paths of the installation; run by "cmake --install", so the
# prefix is the one the install uses (--prefix included). Inputs:
# VESTRA_CONF_SOURCE, VESTRA_CONF_SCRATCH (a folder of the build),
# VESTRA_SYSCONFDIR, VESTRA_LOCALSTATEDIR, VESTRA_DATADIR (relative to the
# prefix, or absolute).

function(install_path variable dir)
  if(IS_ABSOLUTE "${dir}")
    set(${variable} "${dir}" PARENT_SCOPE)
  else()
    set(${variable} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
install_path(etc "${VESTRA_SYSCONFDIR}/vestra")
install_path(state "${VESTRA_LOCALSTATEDIR}/lib/vestra")
install_path(log "${VESTRA_LOCALSTATEDIR}/log/vestra")
install_path(bases "${VESTRA_DATADIR}/vestra/bases")

file(READ "${VESTRA_CONF_SOURCE}" text)

# The sample's note on its placeholders becomes one on the installation.
set(note_start "# Paths in this file are written below two placeholders")
set(note_end "#   control queue bases quarantine backup log stat skanter\n")
string(FIND "${text}" "${note_start}" start)
string(FIND "${text}" "${note_end}" end)
if(start EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "${VESTRA_CONF_SOURCE}: the note on the placeholders was not found")
endif()
string(LENGTH "${note_end}" end_length)
math(EXPR end "${end} + ${end_length}")
string(SUBSTRING "${text}" 0 ${start} head)
string(SUBSTRING "${text}" ${end} -1 tail)
set(text "${head}# Installed: the configuration and its templates are in ${etc},
# the bundled bases in ${bases}, the working folders in
# ${state} and the log in ${log}.
# Started as root, the gateway runs as its owner user (-u USER, default
# zumuser), which must own the working folders and the log folder and be
# able to read this file.
${tail}")

string(REPLACE "BasesPath=@RUN@/bases" "BasesPath=${bases}" text "${text}")
string(REPLACE "@RUN@/log/" "${log}/" text "${text}")
string(REPLACE "@RUN@" "${state}" text "${text}")
string(REPLACE "@ETC@" "${etc}" text "${text}")
if(text MATCHES "@(ETC|RUN)@")
  message(FATAL_ERROR "${VESTRA_CONF_SOURCE}: a placeholder is left in the installed configuration")
endif()

set(scratch "${VESTRA_CONF_SCRATCH}/vestra.conf")
file(WRITE "${scratch}" "${text}")
set(name vestra.conf)
set(installed "$ENV{DESTDIR}${etc}/vestra.conf")
if(EXISTS "${installed}")
  file(READ "${installed}" current)
  if(NOT current STREQUAL text)
    set(name vestra.conf.new)
    message(STATUS "Keeping ${installed}, which differs from the sample; the sample goes to vestra.conf.new")
  endif()
endif()
file(INSTALL DESTINATION "${etc}" TYPE FILE RENAME ${name} FILES "${scratch}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
