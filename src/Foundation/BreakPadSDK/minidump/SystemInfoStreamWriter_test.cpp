/*
 * Compares the system-info record with what the kernel reports about the same machine.
 * /proc/cpuinfo supplies the vendor and cpu family, and uname supplies the version string and
 * release numbers. Separate cases check that the processor count passed in is stored, capped at
 * what the 8-bit field holds.
 */
#include "Foundation/BreakPadSDK/minidump/SystemInfoStreamWriter.h"

#include <sys/utsname.h>

#include <QFile>
#include <QRegularExpression>

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::SystemInfo;
using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

TEST(SystemInfoStreamWriter, DescribesThisMachineAsLinuxOnX86_64)
{
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::Directory entry{};
    ASSERT_TRUE(minidump::SystemInfoStreamWriter(8).write(file, entry));
    EXPECT_EQ(entry.streamType, 7u);
    // dataSize is the record alone, since the version string is stored elsewhere.
    EXPECT_EQ(entry.location.dataSize, sizeof(SystemInfo));
    const DumpBytes dump(scratch.contents());
    const auto info = dump.at<SystemInfo>(entry.location.rva);
    EXPECT_EQ(info.processorArchitecture, 9);
    EXPECT_EQ(info.platformId, 0x8201u);

    EXPECT_EQ(info.numberOfProcessors, 8);

    // The kernel's own account of the processor.
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    ASSERT_TRUE(cpuinfo.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(cpuinfo.readAll());
    const auto vendor = QRegularExpression(QStringLiteral("^vendor_id\\s*: (\\S+)$"),
                                           QRegularExpression::MultilineOption)
                            .match(text);
    ASSERT_TRUE(vendor.hasMatch());
    // The three vendorId words, read as 12 bytes, must equal cpuinfo's vendor_id.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(info.vendorId), 12),
              vendor.captured(1).toLatin1());
    const auto family = QRegularExpression(QStringLiteral("^cpu family\\s*: (\\d+)$"),
                                           QRegularExpression::MultilineOption)
                            .match(text);
    ASSERT_TRUE(family.hasMatch());
    // cpuinfo's cpu family is the combined family, which matches processorLevel's rule of adding
    // the extended family for family 0xF.
    EXPECT_EQ(info.processorLevel, family.captured(1).toInt());

    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    // The version string is the four uname fields joined by single spaces.
    const QString expected = QStringLiteral("%1 %2 %3 %4")
                                 .arg(names.sysname, names.release, names.version, names.machine);
    EXPECT_EQ(dump.string(info.csdVersionRva), expected);
    const QStringList release = QString::fromUtf8(names.release).split(QLatin1Char('.'));
    // Only the major and minor numbers are compared here.
    ASSERT_GE(release.size(), 2);
    EXPECT_EQ(info.majorVersion, release[0].toUInt());
    EXPECT_EQ(info.minorVersion, release[1].toUInt());
}

TEST(SystemInfoStreamWriter, CountsTheOnlineProcessorsUpToWhatTheFieldHolds)
{
    // Each pair is the count passed in and the count stored: up to 255 is kept as is, and anything
    // larger becomes 255.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {1, 1}, {8, 8}, {255, 255}, {256, 255}, {4096, 255}};
    for (const auto &[online, expected] : cases) {
        ScratchFile scratch;
        minidump::MinidumpFileWriter file(scratch.fd());
        minidump::Directory entry{};
        ASSERT_TRUE(minidump::SystemInfoStreamWriter(online).write(file, entry));
        EXPECT_EQ(
            DumpBytes(scratch.contents()).at<SystemInfo>(entry.location.rva).numberOfProcessors,
            expected)
            << online;
    }
}

}  // namespace
