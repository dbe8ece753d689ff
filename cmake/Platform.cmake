# The platform's host builds from Debian: libutils (RefBase, sp, String16, Vector, Looper),
# liblog, libbase (property store). Headers are system headers, so their warnings stay out.
set(ALS_PLATFORM_INCLUDEDIR "/usr/include/android" CACHE PATH "Platform headers")
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
        OUTPUT_VARIABLE CMAKE_LIBRARY_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(ALS_PLATFORM_LIBDIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android" CACHE PATH
    "Platform libraries")

foreach(lib utils log base cutils)
    find_library(ALS_LIB_${lib} NAMES ${lib} PATHS ${ALS_PLATFORM_LIBDIR} NO_DEFAULT_PATH
        REQUIRED)
    add_library(android::${lib} SHARED IMPORTED)
    set_target_properties(android::${lib} PROPERTIES
        IMPORTED_LOCATION ${ALS_LIB_${lib}}
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ALS_PLATFORM_INCLUDEDIR}
        INTERFACE_INCLUDE_DIRECTORIES ${ALS_PLATFORM_INCLUDEDIR})
endforeach()
