// Compiled into every program that links ONNX Runtime (the runtime's CMake target carries it).
//
// The runtime build we ship starts its vendor's telemetry with the first environment: a device
// id and a database under ~/.cache/Microsoft, a debug log and a session file in TMPDIR, on every
// start. DisableTelemetryEvents, called once the environment exists, does not stop that; the
// runtime reads ORT_DISABLE_TELEMETRY when it creates the environment. It is set here, before
// main, so it holds whatever the caller's environment says and is in place before anything can
// create an environment. Before main no other thread exists yet, so setenv is safe.

#include <cstdlib>

namespace {

[[maybe_unused]] const bool s_runtimeTelemetryOff = [] {
    return ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;
}();

}  // namespace
