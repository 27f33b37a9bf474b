# quor_add_fuzzer(<name> SOURCES <src...> [LIBS <lib...>] [INSTRUMENT <lib...>]
#                 [INSTRUMENT_SOURCES <lib> <src...>])
#
# A libFuzzer target beside a parser of outside input, built only in a clang
# AddressSanitizer tree (QUOR_FUZZ, on there by default) into
# <build>/fuzz/<name>. INSTRUMENT names our libraries whose code the target
# explores: they get coverage and UndefinedBehaviorSanitizer instrumentation
# (the tree's own tests, which link them too, then report undefined behaviour
# in them as well). INSTRUMENT_SOURCES does the same for only the named
# sources of one library (the middleware core, whose other parts every
# test runs). The seed corpus is the folder corpus/<name> beside the
# target's source, inputs that once failed are kept in regress/<name>;
# scripts/fuzz.sh runs them all from the list <build>/fuzz/targets.txt.
set(_quor_fuzz_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND QUOR_SANITIZE STREQUAL "address")
  set(_quor_fuzz_default ON)
endif()
option(QUOR_FUZZ "Build the fuzz targets (clang AddressSanitizer trees)" ${_quor_fuzz_default})

set(QUOR_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
if(QUOR_FUZZ)
  file(WRITE ${QUOR_FUZZ_LIST} "")
  # Instrumented libraries call the UndefinedBehaviorSanitizer runtime.
  add_link_options(-fsanitize=undefined)
  if(NOT TARGET quor_fuzz_targets)
    add_custom_target(quor_fuzz_targets)
  endif()
endif()

set(QUOR_FUZZ_FLAGS -fsanitize=undefined -fno-sanitize=vptr)

function(quor_add_fuzzer name)
  if(NOT QUOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INSTRUMENT;INSTRUMENT_SOURCES" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz UNITY_BUILD OFF)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${QUOR_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  foreach(lib ${F_INSTRUMENT})
    get_target_property(done ${lib} QUOR_FUZZ_INSTRUMENTED)
    if(NOT done)
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${QUOR_FUZZ_FLAGS})
      set_target_properties(${lib} PROPERTIES QUOR_FUZZ_INSTRUMENTED ON)
    endif()
  endforeach()
  if(F_INSTRUMENT_SOURCES)
    list(POP_FRONT F_INSTRUMENT_SOURCES lib)
    set_source_files_properties(${F_INSTRUMENT_SOURCES} TARGET_DIRECTORY ${lib} PROPERTIES
      COMPILE_OPTIONS "-fsanitize=fuzzer-no-link;${QUOR_FUZZ_FLAGS}" SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  add_dependencies(quor_fuzz_targets ${name})
  file(APPEND ${QUOR_FUZZ_LIST} "${name} ${CMAKE_CURRENT_SOURCE_DIR}\n")
endfunction()
