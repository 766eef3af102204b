# Checks of the program's thin front, run by ctest:
#   cmake -DFRONT=<corvane-desktop> -DWORK=<scratch folder> -P front_check.cmake
# 1. It needs no GTK, GDK, WebKit, JavaScriptCore or libsoup library of its own.
# 2. Without the shell module beside it, it names the missing file and fails.
find_program(READELF readelf REQUIRED)
execute_process(COMMAND "${READELF}" -d "${FRONT}" OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${FRONT}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dyn}")
if(NOT needed MATCHES "libgio-2\\.0")
  message(FATAL_ERROR "the front does not link GIO: ${needed}")
endif()
if(needed MATCHES "gtk|gdk|webkit|javascriptcore|soup")
  message(FATAL_ERROR "the front loads display libraries at start: ${needed}")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/bin" "${WORK}/home")
file(COPY "${FRONT}" DESTINATION "${WORK}/bin")
get_filename_component(name "${FRONT}" NAME)
# No session bus: the guard goes on as primary, so the module is needed.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "HOME=${WORK}/home" "XDG_CONFIG_HOME=${WORK}/home/.config"
          "CORVANE_STATE_DIR=${WORK}/state" "DBUS_SESSION_BUS_ADDRESS=unix:path=${WORK}/no-bus"
          "${WORK}/bin/${name}"
  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_VARIABLE out TIMEOUT 30)
if(status EQUAL 0 OR NOT status MATCHES "^[0-9]+$")
  message(FATAL_ERROR "the front without its module ended with '${status}', not a failure status")
endif()
if(NOT err MATCHES "cannot load the shell module: .*libcorvane-desktop-shell\\.so")
  message(FATAL_ERROR "the front without its module did not name it: ${err}")
endif()
message(STATUS "front without module: status ${status}: ${err}")
