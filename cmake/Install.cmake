# What `cmake --install` puts under the prefix: the library with the host platform layer and
# the host sensor service that a host client needs beside it, in a library folder of their own
# (lib/<triplet>/orel-als); the header; als-monitor, als-backlight, als-sensord with its
# systemd units and its system user, als-sensorctl and their manual pages; als-backlight's unit,
# user, udev rule and configuration file; a CMake package (find_package(orel-als) ->
# orel-als::orel-als, orel-als::platform, orel-als::host_service) and pkg-config files
# (orel-als, orel-als-host).
include(CMakePackageConfigHelpers)

set(OREL_ALS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orel-als)
set(OREL_ALS_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Consumers see short names in the package's namespace.
set_target_properties(als_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(als_host_service PROPERTIES EXPORT_NAME host_service)

install(TARGETS orel-als als_platform als_host_service
    EXPORT orel-als-targets
    LIBRARY DESTINATION ${ALS_INSTALL_PRIVATE_LIBDIR}
    ARCHIVE DESTINATION ${ALS_INSTALL_PRIVATE_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/NativeLightSensor.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orel-als)
# The platform headers keep their platform/, seams/, sensor/ and wire/ folders, as their
# includes name them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/platform/include/ ${CMAKE_SOURCE_DIR}/src/wire/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orel-als/platform
    FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/host_sensor_service/HostSensorService.h
    ${CMAKE_SOURCE_DIR}/host_sensor_service/WholeLux.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orel-als/host)
install(FILES ${CMAKE_SOURCE_DIR}/tools/als-monitor/als-monitor.1
    ${CMAKE_SOURCE_DIR}/tools/als-backlight/als-backlight.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/sensord/als-sensord.8 ${CMAKE_SOURCE_DIR}/sensord/als-sensorctl.8
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
foreach(program als-monitor als-backlight als-sensord als-sensorctl)
    if(TARGET ${program})
        set_target_properties(${program} PROPERTIES INSTALL_RPATH "${ALS_PROGRAM_INSTALL_RPATH}")
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

# The daemon's systemd units: its service (its ExecStart naming the prefix's als-sensord), the
# socket unit that makes its sockets and starts it, and its user.
if(TARGET als-sensord)
    als_install_unit(als-sensord ${CMAKE_SOURCE_DIR}/sensord/als-sensord.service.in
        ${CMAKE_SOURCE_DIR}/sensord/als-sensord.sysusers ALS_SENSORD_INSTALLED)
    install(FILES ${CMAKE_SOURCE_DIR}/sensord/als-sensord.socket
        DESTINATION ${ALS_SYSTEMD_UNITDIR})
endif()

# als-backlight as a service: its unit (naming the prefix's program and its configuration
# file), its user, the udev rule that lets that user's group write each backlight's brightness,
# and the configuration file, every setting at its default and commented out.
if(TARGET als-backlight)
    install(CODE "
        set(sysconfdir \"${CMAKE_INSTALL_SYSCONFDIR}\")
        if(NOT IS_ABSOLUTE \"\${sysconfdir}\")
            set(sysconfdir \"\${CMAKE_INSTALL_PREFIX}/\${sysconfdir}\")
        endif()
        set(ALS_BACKLIGHT_CONFIG \"\${sysconfdir}/als-backlight.conf\")
    ")
    als_install_unit(als-backlight ${CMAKE_SOURCE_DIR}/tools/als-backlight/als-backlight.service.in
        ${CMAKE_SOURCE_DIR}/tools/als-backlight/als-backlight.sysusers ALS_BACKLIGHT_INSTALLED)
    install(FILES ${CMAKE_SOURCE_DIR}/tools/als-backlight/60-als-backlight.rules
        DESTINATION ${ALS_UDEV_RULESDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/tools/als-backlight/als-backlight.conf
        DESTINATION ${CMAKE_INSTALL_SYSCONFDIR})
endif()

install(EXPORT orel-als-targets
    NAMESPACE orel-als::
    FILE orel-als-targets.cmake
    DESTINATION ${OREL_ALS_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orel-als-config.cmake.in
    ${CMAKE_BINARY_DIR}/package/orel-als-config.cmake
    INSTALL_DESTINATION ${OREL_ALS_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/orel-als-config-version.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_BINARY_DIR}/package/orel-als-config.cmake
    ${CMAKE_BINARY_DIR}/package/orel-als-config-version.cmake
    DESTINATION ${OREL_ALS_CMAKE_DIR})

# pkg-config files find the prefix from their own place, so an install can move.
file(RELATIVE_PATH OREL_ALS_PC_TO_PREFIX
    ${CMAKE_INSTALL_PREFIX}/${OREL_ALS_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" OREL_ALS_PC_TO_PREFIX "${OREL_ALS_PC_TO_PREFIX}")
foreach(pc orel-als orel-als-host)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc
        @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${OREL_ALS_PKGCONFIG_DIR})
endforeach()
