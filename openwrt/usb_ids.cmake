# cmake -DTABLE=modem_table.cpp -DOUT=usb-ids -P usb_ids.cmake
# Reads the model records ({"name", "vendor", 0xVID, 0xPID, count, at, data, qmi, wait,
# bus_type, ...}) and writes "vvvv:pppp" for every USB one: bus_type nullptr, not the
# catch-all ffff:ffff. tests/openwrt_package_test.cpp compares the result with the table.
file(READ ${TABLE} text)
string(REGEX MATCHALL
  "\\{\"[^\"]*\", \"[^\"]*\", 0x[0-9a-fA-F]+, 0x[0-9a-fA-F]+, [0-9]+, -?[0-9]+, -?[0-9]+, -?[0-9]+, [0-9]+, (nullptr|\"[A-Z]+\")"
  records "${text}")
set(ids "")
foreach(record ${records})
  if(NOT record MATCHES "nullptr$")
    continue()
  endif()
  string(REGEX MATCH "0x([0-9a-fA-F]+), 0x([0-9a-fA-F]+)" pair "${record}")
  string(TOLOWER "${CMAKE_MATCH_1}" vid)
  string(TOLOWER "${CMAKE_MATCH_2}" pid)
  if(vid STREQUAL "ffff" AND pid STREQUAL "ffff")
    continue()
  endif()
  string(APPEND ids "${vid}:${pid}\n")
endforeach()
if(ids STREQUAL "")
  message(FATAL_ERROR "no USB model found in ${TABLE}")
endif()
file(WRITE ${OUT} "${ids}")
