# Script mode: cmake -DOUT=<header> -P BuildDate.cmake
# Writes OUT, defining SFX_BUILD_DATE as the day of the build in the form
# "Aug 21 2012" (a day below 10 with a blank before it). With
# SOURCE_DATE_EPOCH set in the environment, the day of that time in UTC, so
# that a build can be repeated byte for byte; otherwise today, local time.
# OUT is rewritten only when the day changes, so nothing is rebuilt on
# other days' builds.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(zone UTC)
else()
  set(zone "")
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH itself when it is set.
string(TIMESTAMP month "%m" ${zone})
string(TIMESTAMP day "%d" ${zone})
string(TIMESTAMP year "%Y" ${zone})
set(names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR index "${month} - 1")
list(GET names ${index} name)
string(REGEX REPLACE "^0" " " day "${day}")
set(content "// Written by cmake/BuildDate.cmake.\n#define SFX_BUILD_DATE \"${name} ${day} ${year}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
