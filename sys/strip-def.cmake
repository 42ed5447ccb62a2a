# Writes OUT as the .def file IN without the argument sizes (@n) after the
# names: the x64 names of the exports, which carry none.
file(READ ${IN} text)
string(REGEX REPLACE "@[0-9]+" "" text "${text}")
file(WRITE ${OUT} "${text}")
