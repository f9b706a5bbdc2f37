# Shared compile options: every target links quillon::options.
option(QUILLON_WERROR "Treat warnings as errors" OFF)
set(QUILLON_SANITIZE "" CACHE STRING "Sanitizers to build with: 'address,undefined' or 'thread'")

add_library(quillon_options INTERFACE)
add_library(quillon::options ALIAS quillon_options)
target_compile_options(quillon_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(QUILLON_WERROR)
  target_compile_options(quillon_options INTERFACE -Werror)
endif()
if(QUILLON_SANITIZE)
  target_compile_options(quillon_options INTERFACE
    -fsanitize=${QUILLON_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quillon_options INTERFACE -fsanitize=${QUILLON_SANITIZE})
endif()

# wxWidgets: Debian's CMake module gives no imported target, so make one.
function(quillon_find_wx)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
  if(NOT TARGET quillon::wx)
    add_library(quillon_wx INTERFACE)
    add_library(quillon::wx ALIAS quillon_wx)
    target_include_directories(quillon_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
    target_compile_definitions(quillon_wx INTERFACE ${wxWidgets_DEFINITIONS})
    separate_arguments(_wxflags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
    target_compile_options(quillon_wx INTERFACE ${_wxflags})
    target_link_libraries(quillon_wx INTERFACE ${wxWidgets_LIBRARIES})
  endif()
endfunction()
