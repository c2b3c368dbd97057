#include "Component/Service/MLService/MLOnnxEnvironment.h"

#include <atomic>

#include <QDateTime>
#include <QHash>

#include "Base/Core/Common/CorvaneLog.h"
#include "Base/Core/Common/SingletonDefine.h"
#include "Component/AppInfo/PlatformInfoHelper_win.h"
#include "Component/DataManagement/FileManager/FileManager.h"
#include "Component/Service/MLService/MLException.h"
#include "Component/Service/MLService/MLOnnxUtils.h"
#include "Foundation/Platform/DllSearchPath.h"

namespace {

constexpr std::uint32_t kApiVersion = 22;
// Given explicitly: derived from the signature, a pointer result would lead the name under some
// compilers ("*MLOnnxEnvironment::globalEnv").
constexpr const char *kGlobalEnv = "MLOnnxEnvironment::globalEnv";
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS
constexpr std::uint32_t kDefaultDllDirectories = 0x1400;

// The function table is taken before main, for exactly the API version this code is written
// against; it stays null when the loaded runtime does not offer that version.
[[maybe_unused]] const bool s_apiInitialised = [] {
    const OrtApi *api = OrtGetApiBase()->GetApi(kApiVersion);
    if (api) {
        Ort::InitApi(api);
    }
    return api != nullptr;
}();

std::atomic<bool> s_apiMissingForTesting{false};

bool runtimeApiAvailable()
{
    return !s_apiMissingForTesting.load() && Ort::detail::Global::Api() != nullptr;
}

const QHash<int, QString> &severityNames()
{
    static const QHash<int, QString> names{
        {ORT_LOGGING_LEVEL_VERBOSE, QStringLiteral("verbose")},
        {ORT_LOGGING_LEVEL_INFO, QStringLiteral("info")},
        {ORT_LOGGING_LEVEL_WARNING, QStringLiteral("warning")},
        {ORT_LOGGING_LEVEL_ERROR, QStringLiteral("error")},
        {ORT_LOGGING_LEVEL_FATAL, QStringLiteral("fatal")},
    };
    return names;
}

QString text(const char *utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

}  // namespace

MLOnnxEnvironment::MLOnnxEnvironment() : QObject(nullptr)
{
    setupAdditionalRuntime();
}

MLOnnxEnvironment::~MLOnnxEnvironment()
{
    m_env.reset();
}

MLOnnxEnvironment *MLOnnxEnvironment::instance()
{
    static qint64 s_singletonId = -1;
    return SingletonHelper::instanceOf<MLOnnxEnvironment>(s_singletonId,
                                                          &SingletonHelper::appInstance);
}

Ort::Env *MLOnnxEnvironment::globalEnv()
{
    if (!runtimeApiAvailable()) {
        cvLogAs(critical, kGlobalEnv) << "ONNX Runtime API is not available (null API pointer)";
        throw MLOnnxUtils::OnnxEnvInitializationFailed();
    }
    QMutexLocker locker(&m_mutex);
    if (m_env) {
        return m_env.get();
    }
    try {
        // The sessions share the process's thread pools: a session made or destroyed while the
        // runner is idle (the give-back of its memory) then starts and joins no workers, whose
        // start alone spins for tens of milliseconds of processor time. Two threads run a
        // session's kernels, as each session's own pool had; nodes run in sequence, so no
        // inter-op pool is made, as none was per session.
        Ort::ThreadingOptions threading;
        threading.SetGlobalIntraOpNumThreads(2);
        threading.SetGlobalInterOpNumThreads(1);
        // The workers run the kernels: an overflow there must still leave a dump.
        threading.SetGlobalCustomCreateThreadFn(&MLOnnxUtils::startWorkerThread);
        threading.SetGlobalCustomThreadCreationOptions(nullptr);
        threading.SetGlobalCustomJoinThreadFn(&MLOnnxUtils::joinWorkerThread);
        m_env = std::make_unique<Ort::Env>(threading, &ortLoggingCallback, nullptr,
                                           ORT_LOGGING_LEVEL_WARNING, "zuvstudio");
        m_env->DisableTelemetryEvents();
    } catch (const Ort::Exception &e) {
        cvLogAs(critical, kGlobalEnv)
            << "Failed to initialize env" << static_cast<int>(e.GetOrtErrorCode()) << e.what();
        throw MLOnnxUtils::OnnxEnvInitializationFailed();
    }
    return m_env.get();
}

void MLOnnxEnvironment::setupAdditionalRuntime()
{
    const QString names = PlatformInfoHelper::gpuModelsInfo()->modelNames();
    if (!names.contains(QLatin1String("Intel"), Qt::CaseInsensitive)) {
        return;
    }
    if (!platform::setDefaultDllDirectories(kDefaultDllDirectories)) {
        cvWarning() << "Failed to set default DLL directories";
    }
    const QString openVino = FileManager::applicationDirectory().absolutePath() +
                             QStringLiteral("/tessal/openvino_runtime");
    const QString tbb = openVino + QStringLiteral("/tbb");
    if (!platform::addDllDirectory(openVino.toStdString())) {
        cvWarning() << "Failed to add OpenVINO DLL directory:" << openVino;
    }
    if (!platform::addDllDirectory(tbb.toStdString())) {
        cvWarning() << "Failed to add TBB DLL directory:" << tbb;
    }
}

void MLOnnxEnvironment::setApiMissingForTesting(bool missing)
{
    s_apiMissingForTesting.store(missing);
}

void ortLoggingCallback(void *param, OrtLoggingLevel severity, const char *category,
                        const char *logId, const char *codeLocation, const char *message)
{
    Q_UNUSED(param);
    Q_UNUSED(logId);
    const QString now =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    const QString line =
        QStringLiteral("[%1][%2][%3][%4] %5")
            .arg(severityNames().value(static_cast<int>(severity)), now,
                 QStringLiteral("cat: %1").arg(text(category)), text(codeLocation), text(message));
    switch (severity) {
        case ORT_LOGGING_LEVEL_WARNING:
            cvLogAs(warning, "zuv_ort_log") << line;
            break;
        case ORT_LOGGING_LEVEL_ERROR:
        case ORT_LOGGING_LEVEL_FATAL:
            cvLogAs(critical, "zuv_ort_log") << line;
            break;
        default:
            cvLogAs(debug, "zuv_ort_log") << line;
            break;
    }
}
