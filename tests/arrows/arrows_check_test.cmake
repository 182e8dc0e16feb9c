# SPDX-License-Identifier: MIT
# cmake -DORDELA_SOURCE_DIR=<repo> -DWORK_DIR=<scratch> -DCXX_COMPILER=<c++> -DGENERATOR=<gen> -P arrows_check_test.cmake
# Each case is a source tree of three rooms, low, mid and high, on the floors the case gives, whose
# sources include and whose libraries link as the case says. It must configure, or stop with a
# message that names its fault.

set(failures "")
set(tree_number 0)

# check(<name> FLOORS <floor>... [<ROOM>_INCLUDES <line>...] [<ROOM>_LINKS <lib>...] (PASS | STOPS <regex>))
#   A floor is the rooms on it, separated by blanks, as in ORDELA_FLOORS.
function(check name)
  cmake_parse_arguments(ARG "PASS" "STOPS" "FLOORS;LOW_INCLUDES;LOW_LINKS;MID_INCLUDES;MID_LINKS;HIGH_INCLUDES;HIGH_LINKS" ${ARGN})
  set(tree ${WORK_DIR}/${tree_number})
  math(EXPR next "${tree_number} + 1")
  set(tree_number ${next} PARENT_SCOPE)
  file(REMOVE_RECURSE ${tree})

  foreach(room IN ITEMS low mid high)
    string(TOUPPER ${room} ROOM)
    set(text "#include \"${room}/Thing.h\"\n")
    foreach(line IN LISTS ARG_${ROOM}_INCLUDES)
      string(APPEND text "${line}\n")
    endforeach()
    file(WRITE ${tree}/src/${room}/Thing.h "#pragma once\n")
    file(WRITE ${tree}/src/${room}/Thing.cpp "${text}")
    list(JOIN ARG_${ROOM}_LINKS " " links)
    file(WRITE ${tree}/src/${room}/CMakeLists.txt
         "add_library(ordela_${room} STATIC Thing.cpp Thing.h)\ntarget_link_libraries(ordela_${room} PRIVATE ${links})\n")
  endforeach()
  list(JOIN ARG_FLOORS "\" \"" floors)
  file(WRITE ${tree}/src/CMakeLists.txt
       "set(ORDELA_FLOORS \"${floors}\")\nadd_subdirectory(low)\nadd_subdirectory(mid)\nadd_subdirectory(high)\n")
  file(WRITE ${tree}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.25)\nproject(arrows LANGUAGES CXX)\n"
       "include(${ORDELA_SOURCE_DIR}/cmake/OrdelaArrows.cmake)\n"
       "add_subdirectory(src)\nordela_check_arrows(\${CMAKE_SOURCE_DIR}/src)\n")

  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${tree}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
  # CMake wraps long messages: compare with every run of blanks and line breaks made one blank.
  string(REGEX REPLACE "[ \n]+" " " said "${err}")
  if(ARG_PASS)
    if(NOT result EQUAL 0)
      string(APPEND failures "\n${name}: stopped, but should pass:\n${err}")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "\n${name}: passed, but should stop with \"${ARG_STOPS}\"")
  elseif(NOT said MATCHES "${ARG_STOPS}")
    string(APPEND failures "\n${name}: stopped without \"${ARG_STOPS}\":\n${err}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
  message(STATUS "checked: ${name}")
endfunction()

check("arrows that point down pass" FLOORS low mid high
      MID_INCLUDES "#include \"low/Thing.h\"" MID_LINKS ordela_low
      HIGH_INCLUDES "#include \"mid/Thing.h\"" "#include \"low/Thing.h\"" HIGH_LINKS ordela_mid ordela_low
      PASS)
check("a cycle between two floors" FLOORS low mid high
      LOW_INCLUDES "#include \"mid/Thing.h\"" LOW_LINKS ordela_mid
      MID_INCLUDES "#include \"low/Thing.h\"" MID_LINKS ordela_low
      STOPS "ordela_low links ordela_mid, a room on floor 1 above its own floor 0")
check("an arrow up past a floor" FLOORS low mid high
      LOW_INCLUDES "#include \"high/Thing.h\"" LOW_LINKS ordela_high
      STOPS "ordela_low links ordela_high, a room on floor 2 above its own floor 0")
check("two rooms of one floor" FLOORS "low mid" high
      MID_INCLUDES "#include \"low/Thing.h\"" MID_LINKS ordela_low
      STOPS "ordela_mid links ordela_low, a room on its own floor 0")
check("an include indented after the # that is not linked" FLOORS low mid high
      MID_INCLUDES "#  include \"low/Thing.h\""
      STOPS "ordela_mid includes \"low/...\" but does not link ordela_low")
check("an include with blanks before the # that is not linked" FLOORS low mid high
      MID_INCLUDES "  #include \"low/Thing.h\""
      STOPS "ordela_mid includes \"low/...\" but does not link ordela_low")
check("a room on no floor" FLOORS low mid
      STOPS "ordela_high is made in \"high/\", a room on no floor")
check("a room on two floors" FLOORS low mid "high low"
      STOPS "ORDELA_FLOORS .* puts low on two floors")

if(failures)
  message(FATAL_ERROR "The arrow check did not do what each tree asks:${failures}")
endif()
