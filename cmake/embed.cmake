# embed.cmake - write the bytes of the file IN into OUT as the C++ array
# NAME (external linkage, a NUL byte after the file's bytes), so that a
# text the program needs is part of it without a copy to keep in step.
#   cmake -DIN=... -DOUT=... -DNAME=... -P embed.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT}.tmp "// ${name}, built in by cmake/embed.cmake: edit the file, not this.\n"
  "extern const char ${NAME}[];\nconst char ${NAME}[] = {${bytes}'\\0'};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
