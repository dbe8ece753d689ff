function(als_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
        -Wformat=2 -Werror=format-security)
    if(ALS_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
