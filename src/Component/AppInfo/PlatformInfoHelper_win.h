#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QtGlobal>

// One hardware graphics adapter as the platform reports it.
struct GpuAdapterEntry
{
    QString description;
    quint64 dedicatedVideoMemory = 0;  // bytes
};

// Questions about the machine: graphics adapters, processor, power source, physical memory.
// Nothing is cached; every call asks the platform again.
namespace PlatformInfoHelper {

// The machine's graphics adapters, summarised. Owned only through shared pointers made for the
// concrete class (there is no virtual destructor).
class IGPUModelsInfo
{
public:
    // Distinct adapter descriptions in enumeration order joined with "; ", or "Unknown GPU"
    // when there is no hardware adapter.
    virtual QString modelNames() = 0;
    // The largest dedicated video memory among the listed adapters, in GiB; 0 without any.
    virtual double maxDedicatedMemoryGiB() = 0;

protected:
    ~IGPUModelsInfo() = default;
};

// A new summary of the hardware adapters (software adapters skipped) on every call.
std::shared_ptr<IGPUModelsInfo> gpuModelsInfo();
// gpuModelsInfo()->modelNames().
QString gpuModelNames();

// "Unknown <arch> CPU" off x86_64; else the processor's brand string trimmed, or "" without it.
QString cpuDescription();
// 0 unknown, 1 battery, 2 mains.
int powerSource();
// Physical memory in GiB; 0 when the query fails.
double totalMemoryGiB();

// Bytes as double, times 1/1024 three times (1073741824 gives exactly 1.0).
double bytesToGiB(quint64 bytes);

// The pure steps behind cpuDescription and powerSource, apart from the hardware queries.
QString cpuDescriptionFrom(const QString &architecture,
                           const std::optional<std::array<char, 48>> &brand);
// The Windows line status (0 offline, 1 online, 255 unknown), or nullopt when the query failed.
int powerSourceFromLineStatus(std::optional<std::uint8_t> acLineStatus);

}  // namespace PlatformInfoHelper

// The adapter summary, fixed at construction from the adapter list. An adapter whose
// description repeats an earlier one (exact, case-sensitive) counts for neither the names nor
// the memory.
class GPUModelsInfo final : public PlatformInfoHelper::IGPUModelsInfo
{
public:
    explicit GPUModelsInfo(const QList<GpuAdapterEntry> &adapters);

    QString modelNames() override;
    double maxDedicatedMemoryGiB() override;

private:
    QString m_modelNames;
    double m_maxDedicatedMemoryGiB;
};
