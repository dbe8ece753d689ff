# Where the systemd units and the sysusers.d files go, and how a program's unit and its system
# user are installed. By default in lib/systemd/system and lib/sysusers.d under the prefix,
# where systemd looks for those of /usr, and the same relative places under any other prefix
# (not the multiarch library folder); a distribution's package gives its own folders.
set(ALS_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go, absolute or relative to the prefix")
set(ALS_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d files go, absolute or relative to the prefix")
set(ALS_UDEV_RULESDIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rules go, absolute or relative to the prefix")

# als_install_unit(PROGRAM TEMPLATE SYSUSERS VARIABLE [COMPONENT NAME]): PROGRAM.service,
# written at install time from TEMPLATE with @VARIABLE@ naming the installed program under the
# prefix that `cmake --install --prefix` gives (not the one configured), and the system user
# it runs as, the sysusers.d file SYSUSERS installed as PROGRAM.conf.
function(als_install_unit program template sysusers variable)
    cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
    set(component)
    if(ARG_COMPONENT)
        set(component COMPONENT ${ARG_COMPONENT})
    endif()
    install(CODE "
        set(bindir \"${CMAKE_INSTALL_BINDIR}\")
        if(NOT IS_ABSOLUTE \"\${bindir}\")
            set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
        endif()
        set(${variable} \"\${bindir}/${program}\")
        configure_file(\"${template}\" \"${CMAKE_BINARY_DIR}/package/${program}.service\" @ONLY)
    " ${component})
    install(FILES ${CMAKE_BINARY_DIR}/package/${program}.service
        DESTINATION ${ALS_SYSTEMD_UNITDIR} ${component})
    install(FILES ${sysusers} DESTINATION ${ALS_SYSUSERS_DIR} RENAME ${program}.conf ${component})
endfunction()
