# kdr_library_soname(<var> <prefix> <fallback>): the soname of the shared
# library a pkg_check_modules(<prefix> ...) found, read from the library
# file (objdump -p), for a program that loads it by name at run time;
# <fallback> when it cannot be read.
function(kdr_library_soname var prefix fallback)
  set(soname ${fallback})
  foreach(lib ${${prefix}_LINK_LIBRARIES})
    if(lib MATCHES "\\.so$")
      if(CMAKE_OBJDUMP)
        execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE dump ERROR_QUIET RESULT_VARIABLE rc)
        if(rc EQUAL 0 AND dump MATCHES "SONAME +([^\n ]+)")
          set(soname ${CMAKE_MATCH_1})
        endif()
      endif()
      break()
    endif()
  endforeach()
  set(${var} ${soname} PARENT_SCOPE)
endfunction()
