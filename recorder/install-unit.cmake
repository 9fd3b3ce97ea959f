# Run by cmake --install and CPack: writes the recorder's unit template with ExecStart pointing at the
# program's installed place, which only the install prefix of this run tells.
file(READ "${QUILLON_UNIT_TEMPLATE}" unit)
string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/${QUILLON_BINDIR}" unit "${unit}")
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(MAKE_DIRECTORY "${dest}")
file(WRITE "${dest}/quillon-recorder@.service" "${unit}")
message(STATUS "Installing: ${dest}/quillon-recorder@.service")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/quillon-recorder@.service")
