# Run as a script (cmake -P) at build time: the manual page of PROGRAM,
# made by HELP2MAN from its --help and --version, into OUTPUT. The exit
# statuses, which --help lists under "Exit status:", become the page's own
# EXIT STATUS section, where man pages keep them.
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1
          "--name=runs a computation serially, then in parallel, and shows both times"
          ${PROGRAM}
  OUTPUT_VARIABLE page
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" page "${page}")
file(WRITE ${OUTPUT} "${page}")
