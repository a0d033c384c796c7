# Run by `cmake --install`: writes the desktop entry with the installed program's absolute path,
# so that it starts the program wherever the prefix is, and installs it.
set(bindir "${ARCHIVER_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(program "${bindir}/Project1")
# Quoted as desktop entries quote their values: inside the quotes a backslash, a double quote,
# a backquote and a dollar sign take a backslash, and the value's own escapes double each
# backslash again; a percent sign is doubled, as field codes begin with one.
string(REPLACE "\\" "\\\\\\\\" program "${program}")
foreach(special "\"" "`" "$")
    string(REPLACE "${special}" "\\\\${special}" program "${program}")
endforeach()
string(REPLACE "%" "%%" program "${program}")
file(READ "${ARCHIVER_DESKTOP_TEMPLATE}" entry)
string(REPLACE "@PROGRAM@" "\"${program}\"" entry "${entry}")
file(WRITE "${ARCHIVER_DESKTOP_ENTRY}" "${entry}")
set(applications "${ARCHIVER_DATADIR}")
if(NOT IS_ABSOLUTE "${applications}")
    set(applications "${CMAKE_INSTALL_PREFIX}/${applications}")
endif()
file(INSTALL DESTINATION "${applications}/applications" TYPE FILE FILES "${ARCHIVER_DESKTOP_ENTRY}")
