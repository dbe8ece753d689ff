# The library is built for the target it claims (a cross build that silently fell back to the
# host compiler would pass every emulated test), and its dynamic symbol table offers the entry
# point under its plain C name, as a defined global function that a loader can bind.
#   cmake -DREADELF=... -DLIB=... -DPROCESSOR=... -P ElfEntryPoint.cmake
foreach(var READELF LIB PROCESSOR)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

function(readelf out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${READELF} ${ARGN} ${LIB}
        OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${READELF} ${ARGN} ${LIB} failed (${rc}): ${err}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# processor, readelf's machine name, ELF class
set(targets
    "x86_64|Advanced Micro Devices X86-64|ELF64"
    "aarch64|AArch64|ELF64"
    "arm|ARM|ELF32"
    "riscv64|RISC-V|ELF64"
    "i[3-6]86|Intel 80386|ELF32")
readelf(header -h)
set(known FALSE)
foreach(entry IN LISTS targets)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 processor)
    list(GET fields 1 machine)
    list(GET fields 2 class)
    if(PROCESSOR MATCHES "^${processor}")
        set(known TRUE)
        if(NOT header MATCHES "Machine: +${machine}\n")
            message(FATAL_ERROR "${LIB} is not built for ${PROCESSOR}:\n${header}")
        endif()
        if(NOT header MATCHES "Class: +${class}\n")
            message(FATAL_ERROR "${LIB} is not ${class}:\n${header}")
        endif()
    endif()
endforeach()
if(NOT known)
    message(STATUS "no machine name known for ${PROCESSOR}: machine check skipped")
endif()

# Num: Value Size Type Bind Vis Ndx Name
readelf(dynsyms --dyn-syms -W)
string(REPLACE "\n" ";" lines "${dynsyms}")
set(entries "")
foreach(line IN LISTS lines)
    if(line MATCHES " getSensor(@[^ ]*)?$")
        list(APPEND entries "${line}")
    elseif(line MATCHES " (_Z9getSensorv|_ZN[^ ]*9getSensorEv)(@[^ ]*)?$")
        message(FATAL_ERROR "getSensor is exported with C++ linkage: ${line}")
    endif()
endforeach()
list(LENGTH entries count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one getSensor in the dynamic symbol table, found ${count}:\n"
        "${dynsyms}")
endif()
if(NOT entries MATCHES " FUNC +GLOBAL +DEFAULT +[0-9]+ getSensor")
    message(FATAL_ERROR "getSensor is not a defined, global, default-visibility function: "
        "${entries}")
endif()
