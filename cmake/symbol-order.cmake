# cmake -DIN=list -DOUT=file -DNM=nm -DLIBS="a.a;b.a" -P symbol-order.cmake
#
# Writes the symbol order the release link uses: the traced list IN
# (postvane/symbol-order.txt, what a submission touches), then every other
# function of our own libraries LIBS, so that code the trace did not reach
# (an error path, a reply that had to be waited for, a function added
# since the list was made) still lies right after the hot part rather
# than anywhere in the program.
file(STRINGS "${IN}" listed)
set(seen "")
foreach(lib IN LISTS LIBS)
  execute_process(COMMAND "${NM}" --defined-only "${lib}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [tTW] [^\n]+" funcs "${out}")
  foreach(f IN LISTS funcs)
    string(REGEX REPLACE "^[0-9a-f]+ [tTW] " "" name "${f}")
    list(APPEND seen "${name}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES seen)
list(REMOVE_ITEM seen ${listed})
list(APPEND listed ${seen})
list(JOIN listed "\n" text)
file(WRITE "${OUT}.tmp" "${text}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
