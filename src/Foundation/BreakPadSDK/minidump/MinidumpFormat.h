/*
 * The packed on-disk records and constants that the dump writer lays out, with compile-time checks
 * on their sizes. Nested records such as LocationDescriptor and MemoryDescriptor tie the fixed
 * records to data stored elsewhere in the file by rva.
 */
#pragma once

// The on-disk records of the minidump file format (little-endian, packed), as far as this
// writer produces them. Offsets in the file are 32-bit RVAs from its start.

#include <cstdint>

namespace minidump {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;

// The stream type stored in each directory entry, which tells a reader how to parse the stream's
// bytes.
enum StreamType : std::uint32_t
{
    kThreadListStream = 3,
    kModuleListStream = 4,
    kMemoryListStream = 5,
    kExceptionStream = 6,
    kSystemInfoStream = 7,
    kMiscInfoStream = 15,
    kLinuxMapsStream = 0x47670009,  // the text of /proc/<pid>/maps (Linux extension)
};

enum : std::uint16_t
{
    kProcessorArchitectureAmd64 = 9
};
enum : std::uint32_t
{
    kPlatformLinux = 0x8201
};
// CodeView record carrying an ELF build id: the signature, then the id's bytes.
constexpr std::uint32_t kCvSignatureElfBuildId = 0x4270454c;  // "LEpB" read little-endian

#pragma pack(push, 1)

// The size and file offset of a block of data; many records embed it to point at their payload.
struct LocationDescriptor
{
    std::uint32_t dataSize;
    std::uint32_t rva;
};

// The record at offset 0. numberOfStreams and streamDirectoryRva locate an array of Directory
// entries.
struct Header
{
    std::uint32_t signature;
    std::uint32_t version;
    std::uint32_t numberOfStreams;
    std::uint32_t streamDirectoryRva;
    std::uint32_t checkSum;
    std::uint32_t timeDateStamp;
    std::uint64_t flags;
};

// One entry of the stream directory, tying a stream type to where its bytes lie.
struct Directory
{
    std::uint32_t streamType;
    LocationDescriptor location;
};

// A block of captured memory: its address in the crashed process and where its copy lies in the
// file.
struct MemoryDescriptor
{
    std::uint64_t startOfMemoryRange;
    LocationDescriptor memory;
};

struct SystemInfo
{
    std::uint16_t processorArchitecture;
    std::uint16_t processorLevel;
    std::uint16_t processorRevision;
    std::uint8_t numberOfProcessors;
    std::uint8_t productType;
    std::uint32_t majorVersion;
    std::uint32_t minorVersion;
    std::uint32_t buildNumber;
    std::uint32_t platformId;
    std::uint32_t csdVersionRva;
    std::uint16_t suiteMask;
    std::uint16_t reserved2;
    std::uint32_t vendorId[3];
    std::uint32_t versionInformation;
    std::uint32_t featureInformation;
    std::uint32_t amdExtendedCpuFeatures;
};

struct ExceptionRecord
{
    // Both fields keep the names of the format's record while holding signal data.
    std::uint32_t exceptionCode;   // the signal number on Linux
    std::uint32_t exceptionFlags;  // the signal's si_code
    std::uint64_t exceptionRecord;
    std::uint64_t exceptionAddress;
    std::uint32_t numberParameters;
    // Keeps exceptionInformation at offset 32, so the record totals 4+4+8+8+4+4 + 15*8 = 152
    // bytes.
    std::uint32_t unusedAlignment;
    std::uint64_t exceptionInformation[15];
};

struct ExceptionStream
{
    std::uint32_t threadId;
    std::uint32_t alignment;
    ExceptionRecord exceptionRecord;
    LocationDescriptor threadContext;
};

// stack names the thread's stack copy and threadContext names its register record, both stored
// elsewhere in the file.
struct Thread
{
    std::uint32_t threadId;
    std::uint32_t suspendCount;
    std::uint32_t priorityClass;
    std::uint32_t priority;
    std::uint64_t teb;
    MemoryDescriptor stack;
    LocationDescriptor threadContext;
};

struct FixedFileInfo
{
    // Thirteen 32-bit words (52 bytes), kept as a flat array.
    std::uint32_t fields[13];
};

// Without pack(1), reserved0 at offset 92 would be padded to 96; packed, the record is 24 + 52 + 8
// + 8 + 16 = 108 bytes.
struct Module
{
    std::uint64_t baseOfImage;
    std::uint32_t sizeOfImage;
    std::uint32_t checkSum;
    std::uint32_t timeDateStamp;
    std::uint32_t moduleNameRva;
    FixedFileInfo versionInfo;
    LocationDescriptor cvRecord;
    LocationDescriptor miscRecord;
    std::uint64_t reserved0;
    std::uint64_t reserved1;
};

// Bits of MiscInfo::flags1 that mark which of the following fields are valid.
enum : std::uint32_t
{
    kMiscInfoProcessId = 0x1,
    kMiscInfoProcessTimes = 0x2,
};

struct MiscInfo
{
    std::uint32_t sizeOfInfo;
    std::uint32_t flags1;
    std::uint32_t processId;
    std::uint32_t processCreateTime;
    std::uint32_t processUserTime;
    std::uint32_t processKernelTime;
};

// The x86-64 thread context record.
enum : std::uint32_t
{
    // The architecture bit is set in every flag value below, so a context's flags name both the
    // architecture and which register groups are filled in.
    kContextAmd64 = 0x00100000,
    kContextControl = kContextAmd64 | 0x1,
    kContextInteger = kContextAmd64 | 0x2,
    kContextSegments = kContextAmd64 | 0x4,
    kContextFloatingPoint = kContextAmd64 | 0x8,
};

struct Uint128
{
    std::uint64_t low;
    std::uint64_t high;
};

struct ContextAmd64
{
    std::uint64_t pHome[6];
    std::uint32_t contextFlags;
    std::uint32_t mxCsr;
    std::uint16_t cs, ds, es, fs, gs, ss;
    std::uint32_t eflags;
    std::uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip;
    // 512 bytes at offset 256, after 48 bytes of pHome, 8 of flags and mxCsr, 12 of segment
    // registers, 4 of eflags, 48 of debug registers and 17 * 8 of general registers and rip.
    std::uint8_t fltSave[512];  // the FXSAVE area
    Uint128 vectorRegister[26];
    std::uint64_t vectorControl;
    std::uint64_t debugControl;
    std::uint64_t lastBranchToRip;
    std::uint64_t lastBranchFromRip;
    std::uint64_t lastExceptionToRip;
    std::uint64_t lastExceptionFromRip;
};

#pragma pack(pop)

// The checks catch any change in packing or field layout at build time; for example Header is 6 *
// 4 + 8 = 32 bytes.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(ExceptionRecord) == 152);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
// 768 bytes up to the end of fltSave, 26 * 16 = 416 of vector registers and 6 * 8 = 48 of trailing
// fields give 1232.
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(sizeof(MiscInfo) == 24);

}  // namespace minidump
