# The labels that test names give through their suites' names
# (aet_test_labels.cmake), over a table of names as ctest lists them, each
# with its labels in order.
include(${CMAKE_CURRENT_LIST_DIR}/aet_test_labels.cmake)
set(cases
    "Plain.Test|"
    "CrashContractsDeathTest.NullHandles|death"
    "PlaybackWorkerThreads.ToneRuns|threads"
    "ControlsExec.AllOfThem|exec"
    "KernelNative.Ioctls|native"
    "CommandsStress.Cycles|stress"
    "Entries/UltraReceiverPlaybackThreads.Plays/Functions|threads"
    "Values/EchoTestPaths.Starts/hsmic_spk  # GetParam() = hsmic_spk|"
    "Lines/Parsing.Gives/1_a  # GetParam() = \"ThreadsExec.x\"|"
    "TypedThreads/0.Runs|threads"
    "Prefix/TypedExec/1.Runs/2|exec"
    "WorkerThreadsDeathTest.Aborts|death,threads"
    "FooNativeThreads.Bar|threads,native"
    "Threads.Alone|"
    "ThreadsFirst.Test|"
    "FrontEndThreads.Calls|threads")
set(failed "")
foreach(case IN LISTS cases)
  string(REGEX MATCH "^(.*)[|](.*)$" _ "${case}")
  set(name "${CMAKE_MATCH_1}")
  set(expected "${CMAKE_MATCH_2}")
  aet_suite_labels("${name}" labels)
  string(REPLACE ";" "," labels "${labels}")
  if(NOT "${labels}" STREQUAL "${expected}")
    string(APPEND failed "\n${name}: \"${labels}\", not \"${expected}\"")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "suite labels:${failed}")
endif()
