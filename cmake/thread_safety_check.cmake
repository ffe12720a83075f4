# Proves that the build refuses an access its lock annotations forbid:
# compiles cmake/thread_safety_probe.cc with the tree's compiler and checks
# once taking the lock (must compile) and once not (must fail, on the lock
# analysis and nothing else).
#
# cmake -DCXX=<compiler> -DSOURCE_DIR=<checkout> "-DFLAGS=<flags, | between>" -P thread_safety_check.cmake
string(REPLACE "|" ";" flags "${FLAGS}")
set(probe ${SOURCE_DIR}/cmake/thread_safety_probe.cc)
set(cmd ${CXX} -std=c++20 -fsyntax-only -I${SOURCE_DIR} ${flags} ${probe})

execute_process(COMMAND ${cmd} -DPROBE_TAKES_LOCK RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe that takes its lock does not compile:\n${out}")
endif()

execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "an access without its lock compiled: the lock analysis is not an error\n${out}")
endif()
if(NOT out MATCHES "error: writing variable 'n_' requires holding mutex 'mu_'")
  message(FATAL_ERROR "the probe without its lock failed, but not on the lock analysis:\n${out}")
endif()
