# WebAssembly modules. Objects are compiled by emcc; the link is done with
# wasm-ld directly so that the module imports nothing and exports only its
# own names, then tools/wasm-finish.mjs turns static construction into the
# start function and checks both rules.

find_program(CORVANE_WASM_LD NAMES wasm-ld-14 wasm-ld REQUIRED)
find_program(CORVANE_NODE NAMES node nodejs REQUIRED)
set(CORVANE_WASM_LIBDIR ${EMSCRIPTEN_SYSROOT}/lib/wasm32-emscripten)
set(CORVANE_WASM_FLAGS -O3 -fno-exceptions -fno-rtti -mbulk-memory -msimd128 -DNDEBUG)

add_library(corvane_wasm_runtime OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/platform/wasm_runtime.cpp)
target_compile_options(corvane_wasm_runtime PRIVATE ${CORVANE_WASM_FLAGS})

add_library(corvane_wasm_objs OBJECT ${CORVANE_SOURCES})
target_include_directories(corvane_wasm_objs PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_options(corvane_wasm_objs PRIVATE ${CORVANE_WASM_FLAGS})

# corvane_wasm_module(NAME out.wasm STACK bytes OBJECTS target... [EXPORTS regex])
function(corvane_wasm_module name)
  cmake_parse_arguments(M "" "OUT;STACK;EXPORTS" "OBJECTS" ${ARGN})
  if(NOT M_EXPORTS)
    set(M_EXPORTS "^qx_")
  endif()
  set(objs "")
  foreach(t ${M_OBJECTS} corvane_wasm_runtime)
    list(APPEND objs $<TARGET_OBJECTS:${t}>)
  endforeach()
  set(raw ${CMAKE_CURRENT_BINARY_DIR}/${name}.raw.wasm)
  add_custom_command(OUTPUT ${M_OUT}
    COMMAND ${CORVANE_WASM_LD} -o ${raw} ${objs}
      -L${CORVANE_WASM_LIBDIR} -lc++-noexcept -lc++abi-noexcept -lc -ldlmalloc -lcompiler_rt
      --no-entry --strip-debug --gc-sections --export=__wasm_call_ctors
      -z stack-size=${M_STACK} --initial-memory=16777216 --max-memory=2147483648
      --global-base=1024
    COMMAND ${CORVANE_NODE} ${PROJECT_SOURCE_DIR}/tools/wasm-finish.mjs ${raw} ${M_OUT} "${M_EXPORTS}"
    DEPENDS ${M_OBJECTS} corvane_wasm_runtime ${objs} ${PROJECT_SOURCE_DIR}/tools/wasm-finish.mjs
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${M_OUT})
endfunction()

corvane_wasm_module(corvane_wasm OUT ${CORVANE_PAGE_CORE}/corvane.wasm STACK 2097152
  OBJECTS corvane_wasm_objs)

# The computer's side for the test computer: the core plus the test peer.
add_library(corvane_host_wasm_objs OBJECT ${CORVANE_HOST_SOURCES})
target_include_directories(corvane_host_wasm_objs PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/testsupport)
target_compile_options(corvane_host_wasm_objs PRIVATE ${CORVANE_WASM_FLAGS})
corvane_wasm_module(corvane_host_wasm OUT ${CMAKE_BINARY_DIR}/corvane_host.wasm STACK 4194304
  OBJECTS corvane_wasm_objs corvane_host_wasm_objs EXPORTS "^q[xh]_")

file(GLOB CORVANE_WASM_EXTRA CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/wasm-*.cmake)
foreach(extra ${CORVANE_WASM_EXTRA})
  include(${extra})
endforeach()
