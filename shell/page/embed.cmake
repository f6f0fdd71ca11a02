# Writes the setup page into a C++ source as a byte string, so the program carries it and no
# file has to be found at run time. Run with -DIN=<page> -DOUT=<source>.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Every byte as \xHH; the next byte always starts with a backslash, so no escape runs on.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
# 16 bytes (64 characters) a line; the groups stay aligned on whole escapes.
string(REPEAT "...." 16 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from shell/page/setup.html when the program is built; do not edit.
#include \"shell/term.h\"

const std::string_view Term::setupHtml{
    \"${bytes}\",
    ${size}};
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
