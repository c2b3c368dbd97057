/*
 * Turns platform queries into the summaries shown about the machine. Hardware adapters become
 * GpuAdapterEntry values with bounded descriptions, which GPUModelsInfo summarises; brand bytes
 * become a CPU text, the line status becomes a power-source code, and byte counts become GiB. The
 * steps that need no query are kept apart from the hardware calls, so they can be fed fixed
 * values.
 */
#include "Component/AppInfo/PlatformInfoHelper_win.h"

#include <cstring>

#include <QStringList>
#include <QSysInfo>

#include "Foundation/Platform/GraphicsAdapters.h"
#include "Foundation/Platform/SystemInfo.h"

namespace {

// DXGI's description field holds 128 UTF-16 units including its terminating NUL.
constexpr qsizetype kMaxDescriptionUnits = 127;

QString adapterDescription(const std::string &text)
{
    QString description = QString::fromStdString(text);
    // For example, 200 ASCII characters give 127. When the last unit kept would be a high
    // surrogate, only 126 are kept, so its low half is not left behind.
    if (description.size() > kMaxDescriptionUnits) {
        qsizetype cut = kMaxDescriptionUnits;
        // Never leave half a surrogate pair behind.
        if (description.at(cut - 1).isHighSurrogate()) {
            --cut;
        }
        description.truncate(cut);
    }
    return description;
}

}  // namespace

GPUModelsInfo::GPUModelsInfo(const QList<GpuAdapterEntry> &adapters)
    : m_modelNames(QStringLiteral("Unknown GPU")), m_maxDedicatedMemoryGiB(0)
{
    QStringList names;
    for (const GpuAdapterEntry &entry : adapters) {
        // A repeat is skipped before the memory comparison, so its memory never counts. The search
        // is linear over the names kept so far.
        if (names.contains(entry.description)) {
            continue;
        }
        names.append(entry.description);
        m_maxDedicatedMemoryGiB = qMax(m_maxDedicatedMemoryGiB,
                                       PlatformInfoHelper::bytesToGiB(entry.dedicatedVideoMemory));
    }
    // A list holding only "" still joins to "", not "Unknown GPU".
    if (!names.isEmpty()) {
        m_modelNames = names.join(QStringLiteral("; "));
    }
}

QString GPUModelsInfo::modelNames()
{
    return m_modelNames;
}

double GPUModelsInfo::maxDedicatedMemoryGiB()
{
    return m_maxDedicatedMemoryGiB;
}

namespace PlatformInfoHelper {

double bytesToGiB(quint64 bytes)
{
    // 1/1024 is a power of two, so each step is exact: 3221225472 gives 3.0.
    return static_cast<double>(bytes) * (1.0 / 1024) * (1.0 / 1024) * (1.0 / 1024);
}

std::shared_ptr<IGPUModelsInfo> gpuModelsInfo()
{
    QList<GpuAdapterEntry> entries;
    for (const platform::GraphicsAdapter &adapter : platform::graphicsAdapters()) {
        if (adapter.software) {
            continue;
        }
        entries.append(
            GpuAdapterEntry{adapterDescription(adapter.description), adapter.dedicatedVideoMemory});
    }
    return std::make_shared<GPUModelsInfo>(entries);
}

QString gpuModelNames()
{
    return gpuModelsInfo()->modelNames();
}

QString cpuDescriptionFrom(const QString &architecture,
                           const std::optional<std::array<char, 48>> &brand)
{
    if (architecture != QLatin1String("x86_64")) {
        return QStringLiteral("Unknown %1 CPU").arg(architecture);
    }
    // 49 zeroed bytes. Byte 48 is never written, so strlen stops there even when all 48 brand
    // bytes are text.
    char buffer[49] = {};
    if (brand) {
        std::memcpy(buffer, brand->data(), 48);
    }
    return QString::fromUtf8(buffer, static_cast<qsizetype>(std::strlen(buffer))).trimmed();
}

QString cpuDescription()
{
    const QString architecture = QSysInfo::currentCpuArchitecture();
    if (architecture != QLatin1String("x86_64")) {
        return cpuDescriptionFrom(architecture, std::nullopt);
    }
    return cpuDescriptionFrom(architecture, platform::processorBrandBytes());
}

int powerSourceFromLineStatus(std::optional<std::uint8_t> acLineStatus)
{
    if (!acLineStatus) {
        return 0;
    }
    switch (*acLineStatus) {
        case 0:
            return 1;
        case 1:
            return 2;
        default:
            return 0;
    }
}

int powerSource()
{
    return powerSourceFromLineStatus(platform::acLineStatus());
}

double totalMemoryGiB()
{
    const auto bytes = platform::totalPhysicalMemory();
    return bytes ? bytesToGiB(*bytes) : 0.0;
}

}  // namespace PlatformInfoHelper
