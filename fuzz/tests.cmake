# The fuzz targets, run for a short time by the main build's ctest. They come from a build of
# their own made with clang (scripts/fuzz.sh); name its folder in QUORVANE_FUZZ_BUILD. A target
# fails on a crash, a broken rule, a leak or any sanitizer report, and leaves the input in
# fuzz-findings/ of this build; inputs new to the committed seeds collect in fuzz-corpus/.
set(QUORVANE_FUZZ_BUILD "" CACHE PATH "Build folder of scripts/fuzz.sh whose targets ctest runs")
set(QUORVANE_FUZZ_SECONDS 25 CACHE STRING "How long ctest runs each fuzz target")

if(QUORVANE_FUZZ_BUILD)
  foreach(target fuzz_args fuzz_relay_paths fuzz_asset_paths)
    set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${target})
    file(MAKE_DIRECTORY ${corpus} ${CMAKE_BINARY_DIR}/fuzz-findings)
    add_test(NAME ${target}
      COMMAND ${QUORVANE_FUZZ_BUILD}/fuzz/${target} -max_total_time=${QUORVANE_FUZZ_SECONDS}
              -detect_leaks=1 -print_final_stats=1
              -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-findings/${target}-
              ${corpus} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
    math(EXPR limit "${QUORVANE_FUZZ_SECONDS} + 120")
    set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  endforeach()
endif()
