# Process handles (pidfd): the host's handle on the runner and the runner's parent check;
# termination signals turned into a request, so a process can clean up and still end by them.
target_sources(corvane_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ProcessHandle.h ${CMAKE_CURRENT_LIST_DIR}/ProcessHandle_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ParentProcess.h ${CMAKE_CURRENT_LIST_DIR}/ParentProcess_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TerminationSignals.h
    ${CMAKE_CURRENT_LIST_DIR}/TerminationSignals_linux.cpp)

corvane_add_test(NAME PlatformProcess_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessHandle_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ParentProcess_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/TerminationSignals_test.cpp
    LIBS corvane_platform)
