# Fails when a layer of the core includes a layer above it. The layers, lowest
# first: base (bytes, codes, text), crypto (primitives), core (protocol
# objects), wasm and opus (the exported byte interfaces); testsupport, tests,
# benchmarks and fuzz targets sit on top and may include anything.
# Usage: cmake -DSRC=<source/corvane> [-DSTAMP=<file>] -P layering.cmake
set(rank_base 0)
set(rank_crypto 1)
set(rank_core 2)
set(rank_wasm 3)
set(rank_opus 3)
set(bad "")
foreach(layer base crypto core wasm opus)
  file(GLOB_RECURSE files ${SRC}/src/${layer}/*.h ${SRC}/src/${layer}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
      string(REGEX MATCH "^[a-z]+/" top "${inc}")
      string(REPLACE "/" "" top "${top}")
      if(top STREQUAL "" OR NOT DEFINED rank_${top})
        # Only the layers' own folders: a bare name (an Opus header) or a
        # test-side header from the core itself is a fault of its own.
        if(NOT layer STREQUAL "opus")
          list(APPEND bad "${f}: ${inc} (outside the layers)")
        endif()
      elseif(rank_${top} GREATER rank_${layer} OR (top STREQUAL "opus" AND layer STREQUAL "wasm") OR (top STREQUAL "wasm" AND layer STREQUAL "opus" AND NOT inc MATCHES "^wasm/(export|interface|registry)\\.h$"))
        list(APPEND bad "${f}: ${inc}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "a lower layer includes a higher one:\n  ${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
