# Compile settings and helpers shared by every target of the project.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # C-style casts are found by clang-tidy (google-readability-casting, .clang-tidy), which sees
  # only the project's own code: the compiler's -Wold-style-cast also flags the casts of the C
  # libraries' macros that the code expands (libxml2's BAD_CAST).
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wimplicit-fallthrough)
  if(VELLUM_WERROR)
    add_compile_options(-Werror)
  endif()
endif()

if(VELLUM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELLUM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # clang in C++23 flags libstdc++ 12's own std::stable_sort (get_temporary_buffer); g++, which
  # every other preset uses, still reports deprecations of our code.
  add_compile_options(-Wno-deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()

# Everything the tests labelled `unit` run, so that a build that runs only those (asan) builds
# nothing else; whatever adds another kind of unit test adds what it needs here.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
endif()
# Likewise every fuzz target, which is all that the fuzz build runs.
if(NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()

# vellum_test(NAME SOURCES... LIBS ... [LABELS ...]): a GoogleTest binary registered with CTest.
function(vellum_test name)
  if(VELLUM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_tests ${name})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()

# vellum_fuzz(NAME SOURCE LIBS...): a libFuzzer target in the fuzz build; elsewhere a replay
# binary that runs the target over the files it is given, so the harness always compiles.
function(vellum_fuzz name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  add_dependencies(fuzz_targets ${name})
  if(VELLUM_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
    # A dictionary beside the target, when there is one, names the tokens that matter to it.
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
    if(NOT EXISTS ${dict})
      set(dict "")
    endif()
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${name}> ${corpus} ${work} ${dict})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  endif()
endfunction()

# vellum_bench(NAME SOURCES... LIBS ...): a Google Benchmark binary (not run by the tests).
function(vellum_bench name)
  if(VELLUM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
