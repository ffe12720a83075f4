# unicorv_module(NAME <name> [DEPS <targets>...] [PUBLIC_DEPS <targets>...] [TEST_DEPS <targets>...]
#                [ONE_PROCESS] [UNITY])
#
# Builds every *.cc of the calling folder except *_test.cc and *_fuzz.cc into the
# static library unicorv_<name>, and every *_test.cc into one GoogleTest binary
# unicorv_<name>_test whose cases CTest runs one by one. With ONE_PROCESS the
# binary is one CTest test instead, all cases in one process: for suites
# that share something costly to start, such as the node test bed's engine. Each *_fuzz.cc becomes a
# libFuzzer target when the build is configured with -DUNICORV_FUZZ=ON (clang).
# With UNITY the library's units compile in batches of UNICORV_UNITY_BATCH
# (a generated file per batch includes its units): for the generated, header-heavy
# families, whose units spend most of their time reading the same headers.
# File-local names must then be unique across the folder. -DUNICORV_UNITY=OFF
# compiles every unit alone again.
function(unicorv_module)
  cmake_parse_arguments(M "ONE_PROCESS;UNITY" "NAME" "DEPS;PUBLIC_DEPS;TEST_DEPS;SOURCES" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "unicorv_module needs NAME")
  endif()
  set(lib unicorv_${M_NAME})

  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  if(fuzz_sources)
    list(REMOVE_ITEM lib_sources ${fuzz_sources})
  endif()
  list(APPEND lib_sources ${M_SOURCES})

  if(lib_sources AND M_UNITY AND UNICORV_UNITY)
    unicorv_unity_batches(${lib} lib_sources)
  endif()
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${lib} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
    set_property(GLOBAL APPEND PROPERTY UNICORV_PCH_TARGETS "${lib}::${lib}")
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${lib} INTERFACE ${M_PUBLIC_DEPS} ${M_DEPS})
  endif()

  if(test_sources AND BUILD_TESTING)
    add_executable(${lib}_test ${test_sources})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${M_DEPS} ${M_PUBLIC_DEPS} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    target_compile_options(${lib}_test PRIVATE ${UNICORV_TEST_CXX_FLAGS})
    # Test binaries need no address-space randomisation: linked at a fixed
    # address they drop the dynamic relocations, a sixth of their size.
    target_link_options(${lib}_test PRIVATE ${UNICORV_TEST_LINK_FLAGS})
    set_property(GLOBAL APPEND PROPERTY UNICORV_PCH_TARGETS "${lib}_test:_test:${lib}")
    if(M_ONE_PROCESS)
      add_test(NAME ${lib}_test COMMAND ${lib}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${lib}_test PROPERTIES LABELS ${M_NAME})
    else()
      gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                           PROPERTIES LABELS ${M_NAME})
    endif()
  endif()

  # Fuzz targets are named <module>_<file> so that two folders may both have
  # a selector_fuzz.cc.
  if(UNICORV_FUZZ)
    foreach(fuzz IN LISTS fuzz_sources)
      get_filename_component(fuzz_file ${fuzz} NAME_WE)
      set(fuzz_name ${M_NAME}_${fuzz_file})
      add_executable(${fuzz_name} ${fuzz})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fuzz_name} PRIVATE ${lib} ${M_DEPS} ${M_PUBLIC_DEPS})
      add_dependencies(fuzzers ${fuzz_name})
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
           "${CMAKE_CURRENT_BINARY_DIR}/${fuzz_name} ${CMAKE_CURRENT_SOURCE_DIR}/${fuzz_file}_corpus\n")
    endforeach()
  endif()

  # Each fuzz target's seed corpus and saved crashers replay as ordinary tests,
  # through a small driver that feeds every file to the target's entry point.
  if(fuzz_sources AND BUILD_TESTING)
    foreach(fuzz IN LISTS fuzz_sources)
      get_filename_component(fuzz_file ${fuzz} NAME_WE)
      set(fuzz_name ${M_NAME}_${fuzz_file})
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${fuzz_file}_corpus)
      add_executable(${fuzz_name}_replay ${fuzz} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
      target_compile_options(${fuzz_name}_replay PRIVATE ${UNICORV_TEST_CXX_FLAGS})
      target_link_options(${fuzz_name}_replay PRIVATE ${UNICORV_TEST_LINK_FLAGS})
      target_link_libraries(${fuzz_name}_replay PRIVATE ${lib} ${M_DEPS} ${M_PUBLIC_DEPS})
      add_test(NAME ${fuzz_name}_replay COMMAND ${fuzz_name}_replay ${corpus})
      set_tests_properties(${fuzz_name}_replay PROPERTIES LABELS ${M_NAME})
    endforeach()
  endif()
endfunction()

# Replaces the sources in ${var} by batch files of UNICORV_UNITY_BATCH units
# each, which include their units by paths relative to the source root. Not
# CMake's UNITY_BUILD: its batch files name the units by absolute path, so a
# checkout in another folder would miss the compile cache for them. A batch
# file is rewritten only when its list changes, so its time stays put.
function(unicorv_unity_batches lib var)
  set(sources ${${var}})
  list(SORT sources)
  list(LENGTH sources total)
  set(batches)
  set(body)
  set(count 0)
  set(seen 0)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(APPEND body "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL UNICORV_UNITY_BATCH OR seen EQUAL total)
      list(LENGTH batches index)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${lib}_${index}.cc)
      set(old)
      if(EXISTS ${out})
        file(READ ${out} old)
      endif()
      if(NOT old STREQUAL body)
        file(WRITE ${out} "${body}")
      endif()
      list(APPEND batches ${out})
      set(body)
      set(count 0)
    endif()
  endforeach()
  set(${var} ${batches} PARENT_SCOPE)
endfunction()

# unicorv_bench(NAME <name> SOURCES <files>... DEPS <targets>...): one Google
# Benchmark binary, bench_<name>, run by `make bench`.
function(unicorv_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY UNICORV_BENCHES bench_${B_NAME})
endfunction()

# unicorv_proto(NAME <name> PROTOS <files>... [GRPC] [DEPS <targets>...])
#
# Compiles the folder's .proto files (paths relative to the folder; imports are
# resolved from the source root, so import "hoard/mvcc/mvccpb/kv.proto") into
# the static library unicorv_<name>. Generated headers land under build/gen at
# the same relative path: #include "hoard/mvcc/mvccpb/kv.pb.h". With GRPC the
# service stubs (.grpc.pb.h) are generated and linked too. With FLAT the
# folder is the import root, so a schema registers under its bare file name
# ("api.proto") as peers that share it expect; headers land at the same place.
function(unicorv_proto)
  cmake_parse_arguments(P "GRPC;FLAT" "NAME" "PROTOS;DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/gen/${rel})
  file(MAKE_DIRECTORY ${out_dir})
  set(generated)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(base ${proto} NAME_WE)
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    set(outs ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h)
    set(root ${CMAKE_SOURCE_DIR})
    set(gen ${CMAKE_BINARY_DIR}/gen)
    if(P_FLAT)
      set(root ${CMAKE_CURRENT_SOURCE_DIR})
      set(gen ${out_dir})
    endif()
    set(args --proto_path=${root} --cpp_out=${gen})
    if(P_GRPC)
      list(APPEND outs ${out_dir}/${base}.grpc.pb.cc ${out_dir}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen} --plugin=protoc-gen-grpc=${UNICORV_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(OUTPUT ${outs}
      COMMAND ${UNICORV_PROTOC} ${args} ${src}
      DEPENDS ${src} ${UNICORV_PROTOC}
      COMMENT "protoc ${rel}/${proto}")
    list(APPEND generated ${outs})
  endforeach()
  add_library(unicorv_${P_NAME} STATIC ${generated})
  target_include_directories(unicorv_${P_NAME} PUBLIC ${CMAKE_BINARY_DIR}/gen ${CMAKE_SOURCE_DIR})
  target_link_libraries(unicorv_${P_NAME} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(unicorv_${P_NAME} PUBLIC PkgConfig::GRPCPP)
  endif()
  # Generated code is not ours to warn about.
  target_compile_options(unicorv_${P_NAME} PRIVATE -w)
endfunction()
