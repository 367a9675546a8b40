# Configures the project in a fresh folder with service bases that are not HTTPS, and expects each
# configure to stop with the message that names the base.
#   cmake -DSOURCE=<project folder> -DWORK=<scratch folder> -P service_base.cmake
set(bases "http://127.0.0.1:8443" "http://api.quorvane.example" "api.quorvane.example" "ftp://api.quorvane.example" "")
foreach(base IN LISTS bases)
  file(REMOVE_RECURSE "${WORK}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" "-DQUORVANE_SERVICE_BASE=${base}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${WORK}")
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
  set(expected "QUORVANE_SERVICE_BASE must be an https:// URL, or the session token would travel in clear: \"${base}\"")
  string(FIND "${said}" "${expected}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "base \"${base}\": status ${status}, expected the message\n  ${expected}\ngot:\n${out}${err}")
  endif()
endforeach()
