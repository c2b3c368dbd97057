# The in-process fatal-signal handler: catches the crash, has its own thread write the dump.
# Every thread needs an alternate signal stack for an overflow on it to reach the handler.
target_sources(corvane_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CrashContext.h
    ${CMAKE_CURRENT_LIST_DIR}/CrashSignalHandler.h
    ${CMAKE_CURRENT_LIST_DIR}/CrashSignalHandler_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OwnerOnlyFolder.h
    ${CMAKE_CURRENT_LIST_DIR}/OwnerOnlyFolder_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SignalStack.h
    ${CMAKE_CURRENT_LIST_DIR}/SignalStack_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadCapture.h
    ${CMAKE_CURRENT_LIST_DIR}/ThreadCapture_linux.cpp)

corvane_add_test(NAME PlatformCrash_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CrashSignalHandler_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/OwnerOnlyFolder_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SignalStack_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ThreadCapture_test.cpp
    LIBS corvane_platform)
