# quorv_tav_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# A GoogleTest executable whose tests CTest discovers one by one.
include(GoogleTest)
find_package(GTest REQUIRED)

function(quorv_tav_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE QUORVTavTestSupport ${ARG_LIBS}
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUORV_TAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORV_TAV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  quorv_tav_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}")
endfunction()
