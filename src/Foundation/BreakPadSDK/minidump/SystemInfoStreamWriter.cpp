/*
 * Fills a system-info record from cpuid and uname. The uname text is appended as a string first,
 * so its location can go into the record. The record is appended last, and its location lands in
 * the directory entry.
 */
#include "Foundation/BreakPadSDK/minidump/SystemInfoStreamWriter.h"

#include <cpuid.h>
#include <sys/utsname.h>

#include <cstring>

namespace minidump {

namespace {

// "6.1.0-18-amd64" gives 6, 1 and 0; parts that are missing stay 0.
void parseRelease(const char *release, std::uint32_t (&numbers)[3])
{
    std::size_t index = 0;
    // Digits accumulate into the current slot, and a dot moves to the next slot. "5.15" gives 5,
    // 15 and 0. The caller must pass zeros, since the digits add onto what is held.
    for (const char *at = release; *at && index < 3; ++at) {
        if (*at >= '0' && *at <= '9') {
            numbers[index] = numbers[index] * 10 + static_cast<std::uint32_t>(*at - '0');
        } else if (*at == '.') {
            ++index;
        } else {
            break;
        }
    }
}

// Copies while keeping one byte for the terminator, and always terminates. Text that does not fit
// is cut, and at stops at capacity - 1.
void append(char *out, std::size_t capacity, std::size_t &at, const char *text)
{
    for (; *text && at + 1 < capacity; ++text) {
        out[at++] = *text;
    }
    out[at] = '\0';
}

}  // namespace

bool SystemInfoStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    SystemInfo info;
    std::memset(&info, 0, sizeof(info));
    info.processorArchitecture = kProcessorArchitectureAmd64;
    info.platformId = kPlatformLinux;

    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // Leaf 0 holds the vendor string in ebx, edx, ecx order, so these three words spell its 12
        // characters in sequence.
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        info.versionInformation = eax;
        info.featureInformation = edx;
        // The extended family is added only when family is 0xF, and the extended model is
        // prepended only for families 6 and 0xF. eax 0x000906EA gives family 6, model 0xE,
        // extended model 9 and stepping 0xA, so processorLevel is 6 and processorRevision is
        // 0x9E0A.
        const unsigned family = (eax >> 8) & 0xF;
        const unsigned model = (eax >> 4) & 0xF;
        const unsigned extendedModel = (eax >> 16) & 0xF;
        const unsigned extendedFamily = (eax >> 20) & 0xFF;
        info.processorLevel =
            static_cast<std::uint16_t>(family == 0xF ? family + extendedFamily : family);
        const unsigned fullModel =
            family == 0x6 || family == 0xF ? (extendedModel << 4) | model : model;
        info.processorRevision = static_cast<std::uint16_t>((fullModel << 8) | (eax & 0xF));
    }
    // When the extended leaf is not offered, __get_cpuid fails and the field stays 0.
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) {
        info.amdExtendedCpuFeatures = ecx;
    }
    info.numberOfProcessors =
        static_cast<std::uint8_t>(m_onlineProcessors > 255 ? 255 : m_onlineProcessors);

    utsname names;
    std::memset(&names, 0, sizeof(names));
    // The buffer fits the four uname fields, three separating spaces and the terminator.
    char version[sizeof(names.sysname) + sizeof(names.release) + sizeof(names.version) +
                 sizeof(names.machine) + 4] = {};
    std::size_t length = 0;
    if (uname(&names) == 0) {
        std::uint32_t numbers[3] = {0, 0, 0};
        parseRelease(names.release, numbers);
        info.majorVersion = numbers[0];
        info.minorVersion = numbers[1];
        info.buildNumber = numbers[2];
        const char *parts[] = {names.sysname, names.release, names.version, names.machine};
        for (const char *part : parts) {
            if (length > 0) {
                append(version, sizeof(version), length, " ");
            }
            append(version, sizeof(version), length, part);
        }
    }
    // If uname fails, length stays 0 and an empty string is still appended, so csdVersionRva gets
    // a location.
    if (!file.appendUtf8String(version, length, info.csdVersionRva)) {
        return false;
    }
    entry.streamType = kSystemInfoStream;
    return file.append(&info, sizeof(info), entry.location);
}

}  // namespace minidump
