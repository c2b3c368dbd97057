# Third-party packages. scripts/setup.sh installs every one of them.

find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
find_package(Protobuf REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)
if(CORVANE_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(CORVANE_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()

# Debian's interpreter: python3-onnx is installed for it, not for whatever python3 is first on PATH.
set(CORVANE_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the onnx package, for the model generator")

# ONNX Runtime comes from the cache that scripts/setup.sh fills (outside the clone).
if(DEFINED ENV{CORVANE_ORT_CACHE})
    set(_ort_default $ENV{CORVANE_ORT_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_ort_default $ENV{XDG_CACHE_HOME}/corvane/onnxruntime-1.29.0)
else()
    set(_ort_default $ENV{HOME}/.cache/corvane/onnxruntime-1.29.0)
endif()
set(CORVANE_ORT_ROOT ${_ort_default} CACHE PATH "ONNX Runtime 1.29.0 (include/ and lib/)")
if(NOT EXISTS ${CORVANE_ORT_ROOT}/lib/libonnxruntime.so.1)
    message(FATAL_ERROR "ONNX Runtime not found in ${CORVANE_ORT_ROOT}: run scripts/setup.sh")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION ${CORVANE_ORT_ROOT}/lib/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_ORT_ROOT}/include
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CORVANE_ORT_ROOT}/include
    # The function table is taken for API version 22 explicitly (MLOnnxEnvironment).
    INTERFACE_COMPILE_DEFINITIONS ORT_API_MANUAL_INIT
    # Every program that links the runtime keeps the runtime's own telemetry off (see the file).
    INTERFACE_SOURCES ${PROJECT_SOURCE_DIR}/src/Component/Service/MLService/OrtTelemetryOff.cpp)
