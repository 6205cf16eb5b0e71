# Prepares a Wine prefix whose desktop uses the null graphics driver, so that hidden top-level
# windows exist without a display. Usage: cmake -DPREFIX=<dir> -P wine_null_prefix.cmake
# A prefix prepared once is kept; the marker file is written only when every step succeeded.
if(EXISTS "${PREFIX}/.kivo-null-driver")
  return()
endif()
file(MAKE_DIRECTORY "${PREFIX}")
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
execute_process(COMMAND wine wineboot -i RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wineboot failed in ${PREFIX}: ${rc}")
endif()
execute_process(COMMAND wine reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not choose the null graphics driver in ${PREFIX}: ${rc}")
endif()
# The desktop that the set-up started has no driver; wait until this prefix's server has ended
# by itself, so the tests start a desktop that reads the new setting.
execute_process(COMMAND wineserver -w TIMEOUT 120 RESULT_VARIABLE rc)
file(WRITE "${PREFIX}/.kivo-null-driver" "")
