# Process handles (pidfd): the host's handle on the runner and the runner's parent check.
target_sources(corvane_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ProcessHandle.h ${CMAKE_CURRENT_LIST_DIR}/ProcessHandle_linux.cpp)

corvane_add_test(NAME PlatformProcess_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessHandle_test.cpp
    LIBS corvane_platform)
