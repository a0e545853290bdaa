# SPDX-License-Identifier: MIT
# Runs at install time: writes tqusb/_install<BITS>.py, which tells the
# Python module where the libtqusb.so.1 of this word size was installed, as a
# path relative to the module's own directory (so the installed tree may be
# moved as a whole). The 64-bit and the 32-bit install each write their own
# file, so both can share one module directory.
# Set before: TQUSB_PYTHON_DIR, TQUSB_LIBDIR (relative to the prefix, or
# absolute), TQUSB_POINTER_BITS (64 or 32).
set(py_dir "${TQUSB_PYTHON_DIR}/tqusb")
set(lib_dir "${TQUSB_LIBDIR}")
foreach(v py_dir lib_dir)
  if(NOT IS_ABSOLUTE "${${v}}")
    set(${v} "${CMAKE_INSTALL_PREFIX}/${${v}}")
  endif()
  # A prefix given relative (cmake --install --prefix DIR) is taken from
  # the current directory.
  get_filename_component(${v} "${${v}}" ABSOLUTE)
endforeach()
file(RELATIVE_PATH rel "${py_dir}" "${lib_dir}")
set(out "$ENV{DESTDIR}${py_dir}/_install${TQUSB_POINTER_BITS}.py")
message(STATUS "Installing: ${out}")
file(WRITE "${out}"
  "# Written by cmake --install: the directory of the ${TQUSB_POINTER_BITS}-bit libtqusb.so.1,\n"
  "# relative to this file's directory.\n"
  "LIBRARY_DIR = \"${rel}\"\n")
# The manifest lists installed paths without DESTDIR, as file(INSTALL) does.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${py_dir}/_install${TQUSB_POINTER_BITS}.py")
