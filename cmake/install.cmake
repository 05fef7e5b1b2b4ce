# Installation (cmake --install BUILD [--prefix DIR]) and the Debian package (cpack -G DEB in the
# build folder): the programs in bin/, the timer plug-in in lib/timernodes/plugins (the broker
# program searches it by default), and for plug-in writers the broker and queue-manager headers
# and libraries with a CMake package (find_package(TimerNodes)) and a pkg-config file.
include(CMakePackageConfigHelpers)

# The libraries go into a folder of their own, lib/timernodes: their names (libbroker, libqmgr)
# are too general for a system's library folder, and nothing needs the loader's cache for them.
set(TIMER_LIB_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/timernodes)
set(TIMER_PLUGIN_INSTALL_DIR ${TIMER_LIB_INSTALL_DIR}/plugins)
set(TIMER_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TimerNodes)

# Installed files find their libraries relative to themselves, so the prefix can move.
set_target_properties(broker_tool qm timers PROPERTIES INSTALL_RPATH "$ORIGIN/../${TIMER_LIB_INSTALL_DIR}")
set_target_properties(timernodes PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS broker_tool qm timers RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS timernodes LIBRARY DESTINATION ${TIMER_PLUGIN_INSTALL_DIR})
install(TARGETS broker qmgr EXPORT TimerNodesTargets LIBRARY DESTINATION ${TIMER_LIB_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/broker/include/broker ${PROJECT_SOURCE_DIR}/platform/qmgr/include/qmgr
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/nodes.md ${PROJECT_SOURCE_DIR}/docs/flow-file.md
              ${PROJECT_SOURCE_DIR}/docs/flow.schema.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT TimerNodesTargets NAMESPACE TimerNodes:: DESTINATION ${TIMER_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TimerNodesConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TimerNodesConfig.cmake
  INSTALL_DESTINATION ${TIMER_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR TIMER_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TimerNodesConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TimerNodesConfig.cmake ${PROJECT_BINARY_DIR}/TimerNodesConfigVersion.cmake
        DESTINATION ${TIMER_CMAKE_INSTALL_DIR})

# The pkg-config file names its prefix relative to its own folder, so the prefix can move.
file(RELATIVE_PATH TIMER_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/timernodes.pc.in ${PROJECT_BINARY_DIR}/timernodes.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/timernodes.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package: its dependencies are read from the installed programs and libraries. It has
# no maintainer scripts.
set(CPACK_PACKAGE_NAME timernodes)
set(CPACK_PACKAGE_VENDOR "the timernodes developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Timer nodes for message flows, with the broker and queue manager they run on")
set(CPACK_PACKAGE_DESCRIPTION "A broker program that runs message flows from a flow file, a queue manager kept in SQLite or on an AMQP 0-9-1 broker, and the timer node plug-in: timers started by one message and cancelled by another, popping timer event messages onto a queue.")
set(CPACK_PACKAGE_CONTACT "timernodes developers <timernodes@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, found by dpkg-shlibdeps in the staging folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform/broker ${PROJECT_BINARY_DIR}/platform/qmgr)
include(CPack)
