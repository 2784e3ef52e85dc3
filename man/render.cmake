# Turns one scdoc source into a man page and its gzipped copy:
#   cmake -DSCDOC=... -DGZIP=... -DSOURCE=NAME.1.scd -DPAGE=NAME.1 -DEPOCH=SECONDS -P render.cmake
# The page's date is the release's (EPOCH), and gzip -n leaves out the name
# and time, so that the same sources always give the same bytes.
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${PAGE}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE ${PAGE})
  message(FATAL_ERROR "scdoc ${SOURCE}: ${errors}")
endif()
execute_process(COMMAND ${GZIP} -9 -n -c ${PAGE} OUTPUT_FILE ${PAGE}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${PAGE} failed")
endif()
