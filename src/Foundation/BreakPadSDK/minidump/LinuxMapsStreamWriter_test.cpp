/*
 * Tests that the maps stream carries a file's bytes verbatim from a given path, and that a missing
 * file makes the writer fail without growing the dump.
 */
#include "Foundation/BreakPadSDK/minidump/LinuxMapsStreamWriter.h"

#include <QFile>
#include <QTemporaryDir>

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

TEST(LinuxMapsStreamWriter, CarriesTheMapsTextAsItStands)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("maps"));
    QFile maps(path);
    ASSERT_TRUE(maps.open(QIODevice::WriteOnly));
    // Two made-up maps lines; the writer does not parse them, so their content only needs to be
    // recognisable on read-back.
    const QByteArray text =
        "1000-2000 r--p 00000000 08:01 11 /lib/a.so\n"
        "2000-3000 r-xp 00001000 08:01 11 /lib/a.so\n";
    maps.write(text);
    maps.close();

    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::Directory entry{};
    const QByteArray pathBytes = path.toUtf8();
    ASSERT_TRUE(minidump::LinuxMapsStreamWriter(pathBytes.constData()).write(file, entry));
    // 0x47670009 is the stored Linux maps stream type.
    EXPECT_EQ(entry.streamType, 0x47670009u);
    EXPECT_EQ(DumpBytes(scratch.contents()).bytes(entry.location), text);
}

TEST(LinuxMapsStreamWriter, MissingMapsFileWritesNoStream)
{
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::Directory entry{};
    EXPECT_FALSE(minidump::LinuxMapsStreamWriter("/nonexistent/maps").write(file, entry));
    EXPECT_EQ(file.size(), 0u);
}

}  // namespace
