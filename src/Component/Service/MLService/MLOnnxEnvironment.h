#pragma once

#include <memory>

#include <QMutex>
#include <QObject>

#include <onnxruntime_cxx_api.h>

// The one ONNX Runtime environment of the process. A singleton of the application registry:
// every session is created in it, so it is created before the first session and destroyed
// after the last one (the backend that owns the sessions is registered after it).
//
// Constructing it prepares the loader's search path for the OpenVINO runtime when an Intel
// graphics adapter is present; the runtime environment itself is created on first demand.
class MLOnnxEnvironment : public QObject
{
    Q_OBJECT

public:
    MLOnnxEnvironment();
    ~MLOnnxEnvironment() override;

    // Created and registered on first call; null only when the application registry is gone.
    // First call on the main thread.
    static MLOnnxEnvironment *instance();

    // The environment, created on the first call (logger "zuvstudio" at warning level,
    // telemetry off, the thread pools that sessions made with per-session threads disabled
    // share: two intra-op threads, whose workers run on signal stacks of their own); never null.
    // Throws MLOnnxUtils::OnnxEnvInitializationFailed when the runtime has no API version 22 or
    // refuses to create it; a later call tries again. Thread-safe.
    Ort::Env *globalEnv();

    // Adds "<exe dir>/tessal/openvino_runtime" and its "tbb" folder to the DLL search path when
    // any adapter name contains "Intel". Never fails: refusals are logged.
    static void setupAdditionalRuntime();

    // Test seam: while set, the runtime function table counts as missing.
    static void setApiMissingForTesting(bool missing);

private:
    QMutex m_mutex;
    std::unique_ptr<Ort::Env> m_env;
};

// The runtime's logging function: writes each runtime message as one Qt log line
// "[severity][date time][cat: category][code location] message", quoted, at the Qt level of
// its severity (warning; error and fatal as critical, never fatal; others debug). Null texts
// count as empty. Called on any thread.
void ortLoggingCallback(void *param, OrtLoggingLevel severity, const char *category,
                        const char *logId, const char *codeLocation, const char *message);
