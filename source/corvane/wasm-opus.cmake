# The Opus module: libopus from Debian's source package, the same byte
# interface and registry as the core, and the four codec exports.

set(CORVANE_OPUS_SRC ${PROJECT_SOURCE_DIR}/build/opus-src)
# Fetched once; later configures find the tree and do nothing.
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/opus-source.sh ${CORVANE_OPUS_SRC}
  RESULT_VARIABLE opus_fetch)
if(NOT opus_fetch EQUAL 0)
  message(FATAL_ERROR "could not unpack the opus source package into ${CORVANE_OPUS_SRC}")
endif()

# Reads one file list (VAR = a.c b.c ...) from the package's own makefiles,
# so the build follows whatever version the package holds.
function(corvane_opus_list out mk var)
  file(READ ${CORVANE_OPUS_SRC}/${mk} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANE_OPUS_SRC}/${mk})
  string(REGEX MATCH "${var} =([^\n]*\\\\\n)*[^\n]*" block "${text}")
  if(NOT block)
    message(FATAL_ERROR "no ${var} in ${mk}")
  endif()
  string(REGEX REPLACE "^${var} =" "" block "${block}")
  string(REGEX REPLACE "[\\\\\n\t ]+" ";" block "${block}")
  set(files "")
  foreach(f ${block})
    if(f)
      list(APPEND files ${CORVANE_OPUS_SRC}/${f})
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

corvane_opus_list(opus_celt celt_sources.mk CELT_SOURCES)
corvane_opus_list(opus_silk silk_sources.mk SILK_SOURCES)
corvane_opus_list(opus_silk_float silk_sources.mk SILK_SOURCES_FLOAT)
corvane_opus_list(opus_top opus_sources.mk OPUS_SOURCES)
corvane_opus_list(opus_top_float opus_sources.mk OPUS_SOURCES_FLOAT)

# Floating point throughout: samples come and go as floats, and wasm's float
# and SIMD arithmetic is faster here than the fixed-point build's 32x16 products.
add_library(corvane_opus_lib OBJECT
  ${opus_celt} ${opus_silk} ${opus_silk_float} ${opus_top} ${opus_top_float})
target_include_directories(corvane_opus_lib PRIVATE
  ${CORVANE_OPUS_SRC}/include ${CORVANE_OPUS_SRC}/celt ${CORVANE_OPUS_SRC}/silk
  ${CORVANE_OPUS_SRC}/silk/float ${CORVANE_OPUS_SRC}/src)
# No assertions (their failure path prints), no config.h: everything is here.
target_compile_definitions(corvane_opus_lib PRIVATE
  OPUS_BUILD USE_ALLOCA HAVE_LRINT HAVE_LRINTF NDEBUG)
target_compile_options(corvane_opus_lib PRIVATE
  -O3 -msimd128 -mbulk-memory -fno-math-errno -w)

add_library(corvane_opus_objs OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/src/opus/opus_exports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wasm/interface.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wasm/registry.cpp)
target_include_directories(corvane_opus_objs PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CORVANE_OPUS_SRC}/include)
target_compile_options(corvane_opus_objs PRIVATE ${CORVANE_WASM_FLAGS})

corvane_wasm_module(corvane_opus_wasm OUT ${CORVANE_PAGE_CORE}/corvane_opus.wasm STACK 1048576
  OBJECTS corvane_opus_objs corvane_opus_lib)
