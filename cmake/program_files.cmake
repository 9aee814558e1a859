# What is installed beside the program: its bash completion, and its manual
# page, made from its --help by help2man when the build can run the program.
include(GNUInstallDirs)

set(PARALLEL_DEMO_COMPLETION ${PROJECT_SOURCE_DIR}/app/completion.bash)
install(FILES ${PARALLEL_DEMO_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME parallel-demo)

find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(PARALLEL_DEMO_MAN_PAGE ${PROJECT_BINARY_DIR}/parallel-demo.1)
  add_custom_command(OUTPUT ${PARALLEL_DEMO_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN} -DPROGRAM=$<TARGET_FILE:parallel-demo>
            -DOUTPUT=${PARALLEL_DEMO_MAN_PAGE} -P ${PROJECT_SOURCE_DIR}/cmake/help2man.cmake
    DEPENDS parallel-demo ${PROJECT_SOURCE_DIR}/cmake/help2man.cmake
    COMMENT "Making the manual page from parallel-demo --help")
  add_custom_target(man_page ALL DEPENDS ${PARALLEL_DEMO_MAN_PAGE})
  install(FILES ${PARALLEL_DEMO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  set(PARALLEL_DEMO_MAN_PAGE "")
  message(STATUS "No manual page: it needs help2man (Debian: help2man) and a native build")
endif()
