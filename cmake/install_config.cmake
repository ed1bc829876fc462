# Installs the sample configuration (etc/vestra.conf) with its placeholders
# replaced by the paths of the installation, and orvalle's product list and
# updater configuration for the same layout; run by "cmake --install", so
# the prefix is the one the install uses (--prefix included). Inputs:
# VESTRA_CONF_SOURCE, VESTRA_CONF_SCRATCH (a folder of the build),
# VESTRA_BINDIR, VESTRA_SYSCONFDIR, VESTRA_LOCALSTATEDIR, VESTRA_DATADIR
# (relative to the prefix, or absolute).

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
install_path(report "${VESTRA_LOCALSTATEDIR}/log/orvalle")
install_path(bases "${VESTRA_DATADIR}/vestra/bases")
install_path(bin "${VESTRA_BINDIR}")
install_path(products "${VESTRA_LOCALSTATEDIR}/db/zum")

# Installs text as dir/name; an installed file that differs is kept, and
# the new text goes beside it as name.new.
function(install_text dir name text)
  set(scratch "${VESTRA_CONF_SCRATCH}/${name}")
  file(WRITE "${scratch}" "${text}")
  set(target ${name})
  set(installed "$ENV{DESTDIR}${dir}/${name}")
  if(EXISTS "${installed}")
    file(READ "${installed}" current)
    if(NOT current STREQUAL text)
      set(target ${name}.new)
      message(STATUS "Keeping ${installed}, which differs from the sample; the sample goes to ${name}.new")
    endif()
  endif()
  file(INSTALL DESTINATION "${dir}" TYPE FILE RENAME ${target} FILES "${scratch}" PERMISSIONS ${ARGN})
endfunction()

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
# zumuser), which must own the working folders (control, queue, quarantine,
# backup, stat, skanter) and the log folder and be able to read this file;
# the folder holding them and orvalle's folders (reserve, updates and its
# report's) stay root's.
${tail}")

string(REPLACE "BasesPath=@RUN@/bases" "BasesPath=${bases}" text "${text}")
string(REPLACE "@RUN@/log/" "${log}/" text "${text}")
string(REPLACE "@RUN@" "${state}" text "${text}")
string(REPLACE "@ETC@" "${etc}" text "${text}")
if(text MATCHES "@(ETC|RUN)@")
  message(FATAL_ERROR "${VESTRA_CONF_SOURCE}: a placeholder is left in the installed configuration")
endif()

install_text("${etc}" vestra.conf "${text}" OWNER_READ OWNER_WRITE GROUP_READ)

# orvalle: the product list where the installed program looks for it
# (beside its folder; /var/db/zum for a prefix of /usr), and an updater
# configuration that updates the installed bases from a site folder, keeps
# its reserve copies in the working folders and asks the daemon to reload.
install_text("${products}" applications.setup
             "[gateway]\nID=1234\nVERSION=5.0\nDEFAULTCONFIG=${etc}/orvalle.conf\nNAME=Mail Gateway\n"
             OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install_text("${etc}" orvalle.conf "# orvalle's configuration for this installation (see the README).
[path]
BasesPath=${bases}/
[updater.path]
BackUpPath=${state}/reserve/
DiffUtilPath=${bin}/orvalle-diff
[updater.options]
# The site: an http:// or ftp:// address, or a folder holding a site.
UseUpdateServerUrl=yes
UseUpdateServerUrlOnly=yes
UpdateServerUrl=${state}/updates/
# The daemon reloads its bases when this file appears in its control folder.
# That folder is the daemon's user's: the file is made without following a
# link found there, and a file found there is not truncated.
PostUpdateCmd=dd if=/dev/null of=${state}/control/.c_db_reload oflag=nofollow,nonblock conv=notrunc status=none
[updater.report]
ReportFileName=${report}/orvalle.log
ReportLevel=4
" OWNER_READ OWNER_WRITE)
