# Machine information: graphics adapters (sysfs DRM devices named through pci.ids), processor
# brand (cpuid), physical memory (sysinfo), power supply, the recorded DLL search path,
# opening a file only when it is a regular one, and returning the allocator's freed memory.
target_sources(corvane_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/GraphicsAdapters.h ${CMAKE_CURRENT_LIST_DIR}/GraphicsAdapters_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemInfo.h ${CMAKE_CURRENT_LIST_DIR}/SystemInfo_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DllSearchPath.h ${CMAKE_CURRENT_LIST_DIR}/DllSearchPath.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RegularFile.h ${CMAKE_CURRENT_LIST_DIR}/RegularFile_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HeapMemory.h ${CMAKE_CURRENT_LIST_DIR}/HeapMemory_linux.cpp)

corvane_add_test(NAME PlatformSystem_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/GraphicsAdapters_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SystemInfo_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/DllSearchPath_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/RegularFile_test.cpp
    LIBS corvane_platform)
