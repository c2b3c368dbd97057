/*
 * Builds ONNX Runtime sessions for the three synthesis models (decoder, mel-to-pitch estimator,
 * vocoder) and runs them. Session options are chosen per graphics vendor: OpenVINO on Intel,
 * DirectML otherwise, and the CPU provider when the runtime build lacks the chosen one. The
 * backend singleton owns at most one SessionHolder, built on first use. Each model has a change
 * count that moves whenever the holder is built or released, and for the vocoder also when it is
 * replaced. A spare session made on another thread from a model's kept file and options replaces
 * the live one only if that model's count has not moved since the spare was made.
 */
#include "Component/Service/MLService/TessalSynth/TessalInferenceOnnxBackend.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <QDir>

#include "Base/Core/Common/CorvaneLog.h"
#include "Base/Core/Common/SingletonDefine.h"
#include "Component/AppInfo/PlatformInfoHelper_win.h"
#include "Component/DataManagement/FileManager/FileManager.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"
#include "Component/Service/MLService/MLException.h"
#include "Component/Service/MLService/MLOnnxEnvironment.h"
#include "Component/Service/MLService/MLOnnxUtils.h"

namespace {

// Passed as the requested interface version when the runtime is asked for its DirectML provider
// table.
constexpr uint32_t kProviderApiVersion = 22;
constexpr const char *kOpenVinoProvider = "OpenVINOExecutionProvider";
constexpr const char *kDirectMlProvider = "DmlExecutionProvider";
// The function name that the choice and warning lines are logged under, so they appear under
// createSessionOptionsForPrecision.
constexpr const char *kOptionsFunction = "createSessionOptionsForPrecision";
constexpr const char *kIntelChoice = "Detected Intel GPU, using OpenVINO execution provider";
constexpr const char *kOtherChoice = "Detected non-Intel GPU, using DirectML execution provider";
constexpr const char *kProviderMissing =
    "Execution provider not offered by this ONNX Runtime build, using the CPU provider:";

// The first entry of the runtime's DirectML provider interface, as GetExecutionProviderApi("DML")
// hands it out; the only entry this code calls.
struct DmlProviderInterface
{
    OrtStatus *(ORT_API_CALL *SessionOptionsAppendExecutionProvider_DML)(OrtSessionOptions *options,
                                                                         int deviceId);
};

// Guards s_offeredForTesting, because a test may set it while another thread builds options.
std::mutex s_offeredMutex;
std::optional<QStringList> s_offeredForTesting;

// True when `name` is in the test list if one is set, otherwise when it is in the runtime's
// provider list. The lock is held only while the test list is read, not during the runtime query.
bool providerOffered(const char *name)
{
    {
        std::lock_guard<std::mutex> lock(s_offeredMutex);
        if (s_offeredForTesting) {
            return s_offeredForTesting->contains(QLatin1String(name));
        }
    }
    for (const std::string &provider : Ort::GetAvailableProviders()) {
        if (provider == name) {
            return true;
        }
    }
    return false;
}

// The runtime build here may lack the provider; the CPU provider then serves and the log says
// which provider and options were asked for.
void warnProviderMissing(const char *provider, const QString &options)
{
    const QString name = QString::fromLatin1(provider);
    cvLogAs(warning, kOptionsFunction) << kProviderMissing << name << options;
}

}  // namespace

// Replaces the list under the lock. Passing nullopt makes providerOffered ask the runtime again.
void setOfferedExecutionProvidersForTesting(std::optional<QStringList> providers)
{
    std::lock_guard<std::mutex> lock(s_offeredMutex);
    s_offeredForTesting = std::move(providers);
}

QString gpuVendor()
{
    const QString names = PlatformInfoHelper::gpuModelsInfo()->modelNames();
    if (names.isEmpty()) {
        return QStringLiteral("unknown");
    }
    // Only the first adapter decides. The names are split on "; " and the first entry is
    // lowercased, so an empty first entry gives "unknown" whatever follows it.
    const QString first = names.split(QStringLiteral("; ")).first().toLower();
    // The vendors are tried in this order, so a first name that contains both "nvidia" and "intel"
    // reports "nvidia".
    for (const char *vendor : {"nvidia", "intel", "amd"}) {
        if (first.contains(QLatin1String(vendor))) {
            return QString::fromLatin1(vendor);
        }
    }
    return QStringLiteral("unknown");
}

Ort::SessionOptions createSessionOptionsForPrecision(bool fp16)
{
    Ort::SessionOptions options;
    // The kernels run on the environment's shared pools (see MLOnnxEnvironment::globalEnv).
    options.DisablePerSessionThreads();
    // A planned run takes its values as one block, planned from the first run of its shapes,
    // whose blocks the arena keeps beside it: a stream of same-size long chunks would hold
    // twice one chunk's memory. Unplanned runs reuse the first run's blocks at the same speed.
    options.DisableMemPattern();
    // Only "intel" leads to OpenVINO. "nvidia", "amd" and "unknown" all take the DirectML branch.
    if (gpuVendor() == QLatin1String("intel")) {
        cvLogAs(info, kOptionsFunction) << kIntelChoice;
        // `fp16` matters only here. The DirectML branch takes no precision.
        const std::string precision = fp16 ? "FP16" : "FP32";
        if (providerOffered(kOpenVinoProvider)) {
            options.AppendExecutionProvider_OpenVINO_V2(
                {{"device_type", "GPU"}, {"precision", precision}});
        } else {
            warnProviderMissing(kOpenVinoProvider, QStringLiteral("device_type=GPU precision=%1")
                                                       .arg(QString::fromStdString(precision)));
        }
    } else {
        cvLogAs(info, kOptionsFunction) << kOtherChoice;
        if (providerOffered(kDirectMlProvider)) {
            // The runtime writes a pointer to its provider table into `dml`. The cast matches the
            // untyped out-parameter the call takes.
            const DmlProviderInterface *dml = nullptr;
            Ort::ThrowOnError(Ort::GetApi().GetExecutionProviderApi(
                "DML", kProviderApiVersion, reinterpret_cast<const void **>(&dml)));
            // Refuses a successful call that still gave no table or no first entry, rather than
            // calling through null.
            if (!dml || !dml->SessionOptionsAppendExecutionProvider_DML) {
                throw Ort::Exception("DirectML provider interface is missing", ORT_FAIL);
            }
            // A failing status becomes an Ort::Exception. The holder's constructor turns it into
            // SessionCreateFailed, and a recreation turns it into a false result.
            Ort::ThrowOnError(dml->SessionOptionsAppendExecutionProvider_DML(options, 0));
        } else {
            warnProviderMissing(kDirectMlProvider, QStringLiteral("device_id=0"));
        }
    }
    return options;
}

QString vocoderModelFile(const QString &precision)
{
    // The comparison is exact and case sensitive: "FP32", "fp32 " and the empty text all select
    // the half-precision file.
    return precision == QLatin1String("fp32") ? QStringLiteral("kestrel_vocoder_fp32.onnx")
                                              : QStringLiteral("kestrel_vocoder_fp16.onnx");
}

// ---------------------------------------------------------------------------------------------

TessalInferenceOnnxBackend::SessionHolder::SessionHolder()
{
    // A null instance means the environment could not be set up, and nothing can be loaded.
    MLOnnxEnvironment *environment = MLOnnxEnvironment::instance();
    if (!environment) {
        throw MLOnnxUtils::OnnxEnvInitializationFailed();
    }
    // Called so the environment exists before any session is made in it.
    environment->globalEnv();

    for (const std::string &provider : Ort::GetAvailableProviders()) {
        cvDebug() << "Available provider:" << QString::fromStdString(provider);
    }

    // Left empty here and filled inside the try, so that only failures while building options are
    // turned into SessionCreateFailed below.
    Ort::SessionOptions dcaeOptions{nullptr};
    Ort::SessionOptions mel2PitchOptions{nullptr};
    Ort::SessionOptions vocoderOptions{nullptr};
    try {
        // This order shows in the log: decoder FP16, mel-to-pitch FP32, vocoder FP16. Each call
        // logs its own choice line.
        dcaeOptions = createSessionOptionsForPrecision(true);
        mel2PitchOptions = createSessionOptionsForPrecision(false);
        // Half-precision options whatever precision is chosen below; only a recreation builds
        // them from the requested precision.
        vocoderOptions = createSessionOptionsForPrecision(true);
    } catch (const Ort::Exception &e) {
        cvCritical() << "Failed to initialize session options"
                     << static_cast<int>(e.GetOrtErrorCode()) << e.what();
        throw MLOnnxUtils::SessionCreateFailed();
    }

    QDir folder = FileManager::applicationDirectory();
    // A missing folder fails the build after all three options exist but before any model file is
    // read.
    if (!folder.cd(QStringLiteral("tessal"))) {
        cvCritical() << "Failed to change directory to tessal";
        throw MLOnnxUtils::SessionCreateFailed();
    }
    const QString path = folder.absolutePath();
    // This call is not inside a try. A decoder or mel-to-pitch file the runtime refuses throws its
    // Ort::Exception straight to the caller, and the half-built holder is discarded.
    m_dcaeSession =
        createSession(FileManager::joinPath(path, QStringLiteral("kestrel_decoder_fp16.onnx")),
                      std::make_shared<const Ort::SessionOptions>(std::move(dcaeOptions)),
                      m_origins[int(TessalModel::DCAE)]);
    m_mel2PitchSession =
        createSession(FileManager::joinPath(path, QStringLiteral("kestrel_pitch_fp32.onnx")),
                      std::make_shared<const Ort::SessionOptions>(std::move(mel2PitchOptions)),
                      m_origins[int(TessalModel::Mel2Pitch)]);

    // The preference is read only after the options exist, so a configured "fp32" loads the
    // single-precision file with the half-precision options.
    const QString precision = determineInitialVocoderPrecision();
    try {
        m_vocoderSession =
            createSession(FileManager::joinPath(path, vocoderModelFile(precision)),
                          std::make_shared<const Ort::SessionOptions>(std::move(vocoderOptions)),
                          m_origins[int(TessalModel::Vocoder)]);
    } catch (const Ort::Exception &e) {
        cvCritical() << "Failed to create vocoder session with precision" << precision << ":"
                     << e.what();
        throw MLOnnxUtils::SessionCreateFailed();
    }
    // Assigned only after the session exists, so the text never names a vocoder that failed to
    // load.
    m_vocoderPrecision = precision;
    cvInfo() << "Created vocoder session with precision:" << precision.toUtf8().constData();
}

TessalInferenceOnnxBackend::SessionHolder::~SessionHolder() = default;

Ort::Session TessalInferenceOnnxBackend::SessionHolder::createSession(
    const QString &path, std::shared_ptr<const Ort::SessionOptions> options, Origin &origin)
{
    std::shared_ptr<const MLOnnxUtils::ModelFile> file;
    // The opened model file comes back through `file`. It is kept in the origin so that a spare
    // session can later be made from the same file with the same options object.
    Ort::Session session = MLOnnxUtils::createSession(path, *options, &file);
    // Records the arena size right after creation. idleMemoryBytes measures growth against this
    // figure.
    origin = Origin{std::move(file), std::move(options), MLOnnxUtils::arenaReservedBytes(session)};
    return session;
}

Ort::Session &TessalInferenceOnnxBackend::SessionHolder::session(TessalModel model)
{
    // Vocoder breaks out to the shared return, so any other value also yields the vocoder session.
    switch (model) {
        case TessalModel::DCAE:
            return m_dcaeSession;
        case TessalModel::Mel2Pitch:
            return m_mel2PitchSession;
        case TessalModel::Vocoder:
            break;
    }
    return m_vocoderSession;
}

bool TessalInferenceOnnxBackend::SessionHolder::ensureVocoderSession(const QString &precision)
{
    // Takes the holder's own mutex. The backend's ensureVocoderSession already holds the backend
    // mutex around this call.
    QMutexLocker locker(&m_mutex);
    // Both conditions must hold: the exact same text and an existing session. "FP16" after "fp16"
    // counts as different and reloads.
    if (precision == m_vocoderPrecision && m_vocoderSession) {
        cvDebug() << "Vocoder session already loaded with correct precision:" << precision;
        return true;
    }
    return recreateVocoderSession(precision);
}

bool TessalInferenceOnnxBackend::SessionHolder::recreateVocoderSession(const QString &precision)
{
    try {
        QDir folder = FileManager::applicationDirectory();
        if (!folder.cd(QStringLiteral("tessal"))) {
            cvCritical() << "Failed to change directory to tessal for vocoder session recreation";
            return false;
        }
        const QString file = vocoderModelFile(precision);
        Origin origin;
        // The options are half precision only for exactly "fp16". "FP16" or the empty text load
        // the half-precision file with FP32 options when OpenVINO is used.
        Ort::Session session =
            createSession(FileManager::joinPath(folder.absolutePath(), file),
                          std::make_shared<const Ort::SessionOptions>(
                              createSessionOptionsForPrecision(precision == QLatin1String("fp16"))),
                          origin);
        // Only now that the new session exists is the old one given up.
        m_vocoderSession = std::move(session);
        // The origin is replaced together with the session, so later spare sessions are made from
        // the new file and options.
        m_origins[int(TessalModel::Vocoder)] = std::move(origin);
        m_vocoderPrecision = precision;
        cvInfo() << "Successfully recreated vocoder session with precision:"
                 << precision.toUtf8().constData();
        return true;
    } catch (const std::exception &e) {
        // Ort::Exception (the runtime's message) and our own exceptions alike.
        cvCritical() << "Failed to recreate vocoder session with precision" << precision << ":"
                     << e.what();
        // Nothing above has been assigned at this point: the old session, origin and precision
        // text stay, and the old vocoder keeps serving.
        return false;
    }
}

QString TessalInferenceOnnxBackend::SessionHolder::determineInitialVocoderPrecision()
{
    // Without a configuration adapter the preference counts as "auto".
    QString preference = QStringLiteral("auto");
    if (IDravikConfig *config = getConfig()) {
        preference = config->value();
    }
    cvDebug() << "Vocoder precision preference:" << preference;
    // Only the exact lowercase texts are recognised. "FP32" gets a warning and falls back to fp16.
    if (preference == QLatin1String("fp16")) {
        return QStringLiteral("fp16");
    }
    if (preference == QLatin1String("fp32")) {
        return QStringLiteral("fp32");
    }
    // "auto" chooses fp16 without a line; any other unrecognised text is logged first.
    if (preference != QLatin1String("auto")) {
        cvWarning() << "Unknown vocoder precision preference:" << preference
                    << ", defaulting to fp16";
    }
    return QStringLiteral("fp16");
}

// ---------------------------------------------------------------------------------------------

TessalInferenceOnnxBackend::TessalInferenceOnnxBackend()
{
    // Registered before the backend, so the registry destroys the sessions before the
    // environment they live in; also prepares the DLL search path before any session exists.
    MLOnnxEnvironment::instance();
}

TessalInferenceOnnxBackend::~TessalInferenceOnnxBackend() = default;

TessalInferenceOnnxBackend *TessalInferenceOnnxBackend::instance()
{
    static qint64 s_singletonId = -1;
    return SingletonHelper::instanceOf<TessalInferenceOnnxBackend>(s_singletonId,
                                                                   &SingletonHelper::appInstance);
}

TessalInferenceOnnxBackend::SessionHolder *TessalInferenceOnnxBackend::sessionHolder()
{
    // The holder is created under the mutex, so makeIdleSession sees either no holder or a
    // finished one.
    QMutexLocker locker(&m_mutex);
    if (!m_sessionHolder) {
        // If the constructor throws, the pointer stays null and the counts stay unchanged, so the
        // next call starts again from scratch.
        m_sessionHolder = std::make_unique<SessionHolder>();
        // A new holder replaces all three sessions, so every count moves and spares made from an
        // earlier holder are refused.
        for (quint64 &changes : m_sessionChanges) {
            ++changes;
        }
    }
    return m_sessionHolder.get();
}

void TessalInferenceOnnxBackend::ensureSessions()
{
    sessionHolder();
}

void TessalInferenceOnnxBackend::releaseSessions()
{
    QMutexLocker locker(&m_mutex);
    if (m_sessionHolder) {
        m_sessionHolder.reset();
        // The counts move on release as well as on build. A spare made from the released holder
        // therefore cannot match the next holder's counts.
        for (quint64 &changes : m_sessionChanges) {
            ++changes;
        }
        cvInfo() << "ONNX sessions released.";
    }
}

bool TessalInferenceOnnxBackend::ensureVocoderSession(const QString &precision)
{
    // Called before the lock is taken, because sessionHolder locks m_mutex itself and the mutex is
    // not recursive.
    SessionHolder *holder = sessionHolder();
    // The mutex for the replacement alone: a fresh session being made reads the holder under it.
    QMutexLocker locker(&m_mutex);
    // Compares the underlying session pointers. Only a recreation moves a new session in, so only
    // an actual change moves the vocoder's count.
    const OrtSession *before = holder->m_vocoderSession;
    const bool ok = holder->ensureVocoderSession(precision);
    if (static_cast<const OrtSession *>(holder->m_vocoderSession) != before) {
        ++m_sessionChanges[int(TessalModel::Vocoder)];
    }
    return ok;
}

namespace {

// A session on its way in or out of the holder, with what it was made from.
class OnnxIdleSession : public TessalIdleSession
{
public:
    TessalModel model;
    // Its model's session change count when it was made.
    quint64 madeAt;
    // The session that was made. After installation it holds the session it replaced, which is
    // destroyed along with this object.
    Ort::Session session{nullptr};
    // The arena size right after creation. After installation it holds the replaced session's
    // recorded figure.
    std::int64_t arenaBytes = 0;
};

}  // namespace

std::int64_t TessalInferenceOnnxBackend::idleMemoryBytes(TessalModel model)
{
    // On the main thread, the only one that changes the holder: no lock needed to read it.
    if (!m_sessionHolder) {
        return 0;
    }
    const SessionHolder::Origin &origin = m_sessionHolder->m_origins[int(model)];
    // No fresh session can be made from a file written in place: what the session holds stays
    // until it is made anew, and asking again would only fail again.
    if (origin.file && origin.file->foundChanged()) {
        return 0;
    }
    const std::int64_t arena = MLOnnxUtils::arenaReservedBytes(m_sessionHolder->session(model));
    // Reports growth since creation, clamped at zero. For example, created at 10 MiB and now at 50
    // MiB reports 40 MiB; a smaller arena reports 0.
    return std::max<std::int64_t>(arena - origin.arenaBytes, 0);
}

std::unique_ptr<TessalIdleSession> TessalInferenceOnnxBackend::makeIdleSession(TessalModel model)
{
    auto fresh = std::make_unique<OnnxIdleSession>();
    fresh->model = model;
    SessionHolder::Origin origin;
    {
        QMutexLocker locker(&m_mutex);
        if (!m_sessionHolder) {
            return {};
        }
        // Shared: the holder may go or replace the vocoder while the session is made.
        origin = m_sessionHolder->m_origins[int(model)];
        // This snapshot of the count lets installIdleSession tell whether the model's session
        // changed while the spare was being made.
        fresh->madeAt = m_sessionChanges[int(model)];
    }
    // Made outside the lock from the copied shared pointers. The main thread is never held up, and
    // the file and options outlive a holder that is released meanwhile.
    fresh->session = MLOnnxUtils::createSession(*origin.file, *origin.options);
    fresh->arenaBytes = MLOnnxUtils::arenaReservedBytes(fresh->session);
    return fresh;
}

std::unique_ptr<TessalIdleSession> TessalInferenceOnnxBackend::installIdleSession(
    std::unique_ptr<TessalIdleSession> fresh)
{
    // A TessalIdleSession of another kind fails the cast and is handed straight back.
    auto *session = dynamic_cast<OnnxIdleSession *>(fresh.get());
    QMutexLocker locker(&m_mutex);
    // The spare is stale when there is no holder or the model's count has moved since
    // makeIdleSession. It then goes back unused, for the caller to destroy.
    if (!session || !m_sessionHolder || session->madeAt != m_sessionChanges[int(session->model)]) {
        return fresh;
    }
    // The swap leaves the replaced session and its figures in `fresh`, to be destroyed.
    std::swap(m_sessionHolder->session(session->model), session->session);
    // Only the arena figure is exchanged. An unchanged count means the file and options are the
    // ones the spare was made from.
    std::swap(m_sessionHolder->m_origins[int(session->model)].arenaBytes, session->arenaBytes);
    return fresh;
}

TensorData TessalInferenceOnnxBackend::runDCAEInference(const TensorData &codes)
{
    const QList<NamedTensorData> inputs{NamedTensorData("codes", codes)};
    // Builds the holder on first use; its exceptions reach the caller.
    SessionHolder *holder = sessionHolder();
    // Only the decoder passes true, and its values reach the model at half precision (70000
    // arrives as infinity).
    const QList<NamedTensorData> results = runInference(holder->m_dcaeSession, inputs, true);
    // A model with no outputs yields an empty list. The caller gets an empty tensor and a critical
    // line, not an exception.
    if (results.isEmpty()) {
        cvCritical() << "DCAE inference failed: no output";
        return {};
    }
    return TensorData{results.first().data, results.first().shape};
}

TensorData TessalInferenceOnnxBackend::runMel2PitchInference(const TensorData &mel)
{
    const QList<NamedTensorData> inputs{NamedTensorData("mel", mel)};
    SessionHolder *holder = sessionHolder();
    const QList<NamedTensorData> results = runInference(holder->m_mel2PitchSession, inputs, false);
    if (results.isEmpty()) {
        cvCritical() << "Mel2Pitch inference failed: no output";
        return {};
    }
    return TensorData{results.first().data, results.first().shape};
}

TensorData TessalInferenceOnnxBackend::runVocoderInference(const TensorData &mel,
                                                           const TensorData &pulse,
                                                           const TensorData &noise,
                                                           const TensorData &in)
{
    // The model's order: "in" before "noise", unlike the parameters.
    const QList<NamedTensorData> inputs{NamedTensorData("mel", mel),
                                        NamedTensorData("pulse", pulse), NamedTensorData("in", in),
                                        NamedTensorData("noise", noise)};
    SessionHolder *holder = sessionHolder();
    const QList<NamedTensorData> results = runInference(holder->m_vocoderSession, inputs, false);
    if (results.isEmpty()) {
        cvCritical() << "Vocoder inference failed: no output";
        return {};
    }
    return TensorData{results.first().data, results.first().shape};
}
