# LLVM's Support library as the runtime uses it: QUORVTavLLVMSupport, a local
# target with the two static archives, LLVM's include directories and
# definitions, and nothing else.
#
# The runtime uses only APInt, raw_ostream and small vectors of Support; none
# of them needs the line editor, the compression, XML, HTTP or solver
# libraries that LLVM's package lists for its imported targets, and a host
# must not need them either. So the package looks for none of them (which
# also keeps the "Could NOT find" lines of the missing ones out of every
# configure), and its imported targets are left as they are: the wrapper
# names their files, not their link interfaces.
set(QUORV_TAV_LLVM_OPTIONAL_PACKAGES FFI LibEdit ZLIB zstd LibXml2 CURL httplib)
foreach(package IN LISTS QUORV_TAV_LLVM_OPTIONAL_PACKAGES)
  set(CMAKE_DISABLE_FIND_PACKAGE_${package} ON)
endforeach()
find_package(LLVM 19.1 CONFIG REQUIRED HINTS /usr/lib/llvm-19/lib/cmake/llvm)
foreach(package IN LISTS QUORV_TAV_LLVM_OPTIONAL_PACKAGES)
  unset(CMAKE_DISABLE_FIND_PACKAGE_${package})
endforeach()
message(STATUS "Using LLVM ${LLVM_PACKAGE_VERSION} from ${LLVM_DIR}")

find_package(Threads REQUIRED)
add_library(QUORVTavLLVMSupport INTERFACE)
target_include_directories(QUORVTavLLVMSupport SYSTEM INTERFACE
  ${LLVM_INCLUDE_DIRS})
separate_arguments(QUORV_TAV_LLVM_DEFINITIONS NATIVE_COMMAND "${LLVM_DEFINITIONS}")
target_compile_definitions(QUORVTavLLVMSupport INTERFACE
  ${QUORV_TAV_LLVM_DEFINITIONS})
target_link_libraries(QUORVTavLLVMSupport INTERFACE
  $<TARGET_FILE:LLVMSupport> $<TARGET_FILE:LLVMDemangle> Threads::Threads)
