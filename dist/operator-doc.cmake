# SPDX-License-Identifier: MIT
# Writes OUTPUT: the README's sections for whoever runs the installed package, its service and its
# database ("Installing the package", "The directory service" and "The web front end", each up to
# the next section).
#   cmake -DREADME=README.md -DOUTPUT=README.operator.md -P operator-doc.cmake
file(READ ${README} readme)
set(text "# Ordela: the installed package, the directory service and the web front end\n\n")
string(APPEND text "The operator's part of Ordela's README. man ordela, man ordela-batch, man 8 ordela-directory\n")
string(APPEND text "and man 8 ordela-web describe the programs.\n\n")
foreach(title "Installing the package" "The directory service" "The web front end")
  string(FIND "${readme}" "\n## ${title}\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "${README}: no section \"${title}\"")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  # The section ends where the next one of its level begins.
  string(LENGTH "## ${title}\n" heading)
  string(SUBSTRING "${rest}" ${heading} -1 body)
  string(FIND "${body}" "\n## " end)
  if(end GREATER_EQUAL 0)
    math(EXPR end "${end} + ${heading} + 1")
    string(SUBSTRING "${rest}" 0 ${end} section)
  else()
    set(section "${rest}")
  endif()
  string(APPEND text "${section}")
endforeach()
file(WRITE ${OUTPUT} "${text}")
