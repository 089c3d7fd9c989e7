# Run by CPack on the staged files before it packs them (CPACK_PRE_BUILD_SCRIPTS): as Debian's
# dh_strip does, the programs lose their .comment and .note sections (CPack has already stripped
# their symbols) and the static libraries their debug information, with deterministic archives.
find_program(STRIP_PROGRAM strip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f ${staged})
  if(f MATCHES "/bin/[^/]+$")
    execute_process(COMMAND ${STRIP_PROGRAM} --remove-section=.comment --remove-section=.note ${f}
                    COMMAND_ERROR_IS_FATAL ANY)
  elseif(f MATCHES "\\.a$")
    execute_process(COMMAND ${STRIP_PROGRAM} --strip-debug --remove-section=.comment --remove-section=.note
                            --enable-deterministic-archives ${f}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
