# cmake -P package.cmake: installs a Windows build into a staging folder,
# checks that its programs need no DLL but Windows' own and the HID
# library's, and packs the folder as a zip and as an NSIS installer, both in
# the build directory.
#   BUILD_DIR NAME VERSION VENDOR SOURCE_DIR MAKENSIS OBJDUMP
set(stage_root ${BUILD_DIR}/windows-package)
set(stage ${stage_root}/${NAME})
file(REMOVE_RECURSE ${stage_root})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage} --strip
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "installing into ${stage} failed")
endif()

# A DLL that is not Windows' own would have to travel with the zip: the
# runtime is linked in, so none may be named.
file(GLOB binaries ${stage}/*.exe ${stage}/*.dll)
if(NOT binaries)
  message(FATAL_ERROR "nothing installed in ${stage}")
endif()
foreach(binary ${binaries})
  execute_process(COMMAND ${OBJDUMP} -p ${binary} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} cannot read ${binary}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  foreach(entry ${names})
    string(REPLACE "DLL Name: " "" dll "${entry}")
    string(TOLOWER "${dll}" dll)
    if(dll MATCHES "^(lib.*|.*gcc.*|.*stdc\\+\\+.*|.*pthread.*|wx.*|yaml.*|zlib.*)\\.dll$")
      get_filename_component(shown ${binary} NAME)
      message(FATAL_ERROR "${shown} needs ${dll}, which Windows does not have")
    endif()
  endforeach()
endforeach()

# The zip: one folder, runs from wherever it is unpacked.
file(REMOVE ${BUILD_DIR}/${NAME}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${BUILD_DIR}/${NAME}.zip --format=zip ${NAME}
  WORKING_DIRECTORY ${stage_root} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packing ${NAME}.zip failed")
endif()

# The installer's uninstaller removes exactly the files it installed.
file(GLOB_RECURSE installed RELATIVE ${stage} ${stage}/*)
list(SORT installed)
set(uninstall_list ${stage_root}/uninstall.nsh)
set(lines "")
set(dirs "")
foreach(file ${installed})
  string(REPLACE "/" "\\" windows_name "${file}")
  string(APPEND lines "  Delete \"$INSTDIR\\${windows_name}\"\n")
  get_filename_component(dir ${file} DIRECTORY)
  while(dir)
    list(APPEND dirs ${dir})
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES dirs)
# Deepest first, so a folder is empty when its turn comes.
list(SORT dirs ORDER DESCENDING)
foreach(dir ${dirs})
  string(REPLACE "/" "\\" windows_name "${dir}")
  string(APPEND lines "  RMDir \"$INSTDIR\\${windows_name}\"\n")
endforeach()
file(WRITE ${uninstall_list} "${lines}")

if(NOT MAKENSIS)
  message(FATAL_ERROR "makensis not found (scripts/install-deps.sh windows installs nsis)")
endif()
set(QUILLON_VERSION ${VERSION})
set(QUILLON_VENDOR ${VENDOR})
set(NSIS_OUTFILE ${BUILD_DIR}/${NAME}-setup.exe)
set(NSIS_ICON ${SOURCE_DIR}/quillon.ico)
set(NSIS_LICENSE ${stage}/LICENSE.txt)
set(NSIS_STAGE ${stage})
set(NSIS_UNINSTALL_LIST ${uninstall_list})
configure_file(${SOURCE_DIR}/quillon.nsi.in ${stage_root}/quillon.nsi @ONLY)
execute_process(COMMAND ${MAKENSIS} -V2 ${stage_root}/quillon.nsi RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "makensis failed")
endif()
message(STATUS "${BUILD_DIR}/${NAME}.zip")
message(STATUS "${NSIS_OUTFILE}")
