# quorv_tav_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# A GoogleTest executable whose tests CTest discovers one by one.
include(GoogleTest)
find_package(GTest REQUIRED)

# Sanitized builds keep assertions on; a test can tell whether it runs in one.
if(QUORV_TAV_SANITIZE)
  set(QUORV_TAV_SANITIZED 1)
else()
  set(QUORV_TAV_SANITIZED 0)
endif()

function(quorv_tav_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE QUORVTavTestSupport ${ARG_LIBS}
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUORV_TAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORV_TAV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUORV_TAV_SANITIZED=${QUORV_TAV_SANITIZED})
  quorv_tav_warnings(${name})
  # A parameterised test is named by its suite's name generator alone:
  # CMake would otherwise append the printed parameter, whose bytes and heap
  # addresses make names long and different from run to run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}")
endfunction()
