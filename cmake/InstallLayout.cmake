# Where an installation puts things, below the prefix (/usr for the Debian package).
# The server looks for its board plugins in <its own folder>/boards/, so the programs
# live in a private folder with links in bin/ (the server resolves its link to find the
# plugins); a /usr installation then has no bin/boards/.
set(ORVANE_INSTALL_PKGLIBDIR lib/orvane)
set(ORVANE_INSTALL_BOARDSDIR ${ORVANE_INSTALL_PKGLIBDIR}/boards)
# The simulated vendor libraries: a folder of their own that only the plugins' run path
# names, so that a machine with the real vendor libraries in the system's library path
# uses those as long as the simulators are not installed.
set(ORVANE_INSTALL_SIMDIR ${ORVANE_INSTALL_PKGLIBDIR}/sim)
set(ORVANE_PLUGIN_INSTALL_RPATH "$ORIGIN/../sim")
set(ORVANE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane-boards-server)

# Everything is in the server's package unless its rule names another component.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME server)
