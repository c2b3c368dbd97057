# Shared memory and named events: POSIX shared-memory objects marked by their live holders,
# Boost.Interprocess managed segments on top, futex-based auto-reset events.
target_sources(corvane_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ShmName.h ${CMAKE_CURRENT_LIST_DIR}/ShmName_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ShmLease.h ${CMAKE_CURRENT_LIST_DIR}/ShmLease_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SharedMemorySegment.h
    ${CMAKE_CURRENT_LIST_DIR}/SharedMemorySegment_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NamedEvent.h ${CMAKE_CURRENT_LIST_DIR}/NamedEvent_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ShmUnlinkList.h ${CMAKE_CURRENT_LIST_DIR}/ShmUnlinkList_linux.cpp)
target_link_libraries(corvane_platform PUBLIC Boost::headers)

corvane_add_test(NAME PlatformIpc_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShmName_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SharedMemorySegment_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/NamedEvent_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ShmLease_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ShmUnlinkList_test.cpp
    LIBS corvane_platform)
