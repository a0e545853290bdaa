# SPDX-License-Identifier: MIT
# Runs at install time: writes tqusb.pc (or TQUSB_PC_NAME.pc) for the prefix
# of this install. Set before: TQUSB_PC_TEMPLATE, TQUSB_VERSION, TQUSB_LIBDIR,
# TQUSB_INCLUDEDIR (the last two relative to the prefix, or absolute).
#
# The file is written straight to its place, with no intermediate file in
# the build tree, so that installs of one build tree into several prefixes
# may run at the same time.
set(TQUSB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${TQUSB_${kind}}")
    set(TQUSB_PC_${kind} "${TQUSB_${kind}}")
  else()
    set(TQUSB_PC_${kind} "\${prefix}/${TQUSB_${kind}}")
  endif()
endforeach()
set(PROJECT_VERSION "${TQUSB_VERSION}")

set(pc_dir "${TQUSB_LIBDIR}/pkgconfig")
if(NOT IS_ABSOLUTE "${pc_dir}")
  set(pc_dir "${CMAKE_INSTALL_PREFIX}/${pc_dir}")
endif()
if(NOT TQUSB_PC_NAME)
  set(TQUSB_PC_NAME tqusb)
endif()
set(pc_file "$ENV{DESTDIR}${pc_dir}/${TQUSB_PC_NAME}.pc")
message(STATUS "Installing: ${pc_file}")
configure_file("${TQUSB_PC_TEMPLATE}" "${pc_file}" @ONLY)
# The manifest lists installed paths without DESTDIR, as file(INSTALL) does.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_dir}/${TQUSB_PC_NAME}.pc")
# The install scripts of all directories share one scope: the next pc file
# names itself again.
unset(TQUSB_PC_NAME)
