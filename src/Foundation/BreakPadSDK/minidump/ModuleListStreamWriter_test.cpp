/*
 * Tests the module list against this test process itself. Each run writes the stream from the live
 * maps file, or from a missing one, then decodes every record into a multimap keyed by module
 * path. The results are compared with facts gathered independently: the executable's base from the
 * maps text, its build id from the file's section headers, a mapped file that is not ELF, and
 * libc.
 */
#include "Foundation/BreakPadSDK/minidump/ModuleListStreamWriter.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include <QFile>
#include <QTemporaryDir>

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::Module;
using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

QString executablePath()
{
    // The symlink target is the absolute path in the form the maps file shows it.
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

// The build id from the file's note sections, read independently of the writer (sections and
// file offsets rather than segments in memory).
QByteArray buildIdOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    const QByteArray elf = file.readAll();
    Elf64_Ehdr header;
    std::memcpy(&header, elf.constData(), sizeof(header));
    for (int i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        std::memcpy(&section, elf.constData() + header.e_shoff + i * sizeof(Elf64_Shdr),
                    sizeof(section));
        if (section.sh_type != SHT_NOTE) {
            continue;
        }
        // Notes use the same 4-byte padding as the writer's walk. The name is compared over its 4
        // bytes, including the terminator.
        for (std::uint64_t at = section.sh_offset; at < section.sh_offset + section.sh_size;) {
            Elf64_Nhdr note;
            std::memcpy(&note, elf.constData() + at, sizeof(note));
            const std::uint64_t name = at + sizeof(note);
            const std::uint64_t desc = name + ((note.n_namesz + 3) & ~3u);
            if (note.n_type == NT_GNU_BUILD_ID &&
                QByteArray(elf.constData() + name, note.n_namesz) == QByteArray("GNU", 4)) {
                return elf.mid(static_cast<qsizetype>(desc), note.n_descsz);
            }
            at = desc + ((note.n_descsz + 3) & ~3u);
        }
    }
    return QByteArray();
}

struct Listed
{
    Module record;
    QByteArray cv;
};

// Checks the stream type and that dataSize is the 4-byte count plus count records, then keys each
// record by its name string. A multimap is used so that a module listed twice shows up as a count
// above 1.
std::multimap<QString, Listed> writeModules(const char *mapsPath = "/proc/self/maps")
{
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::Directory entry{};
    EXPECT_TRUE(minidump::ModuleListStreamWriter(mapsPath).write(file, entry));
    EXPECT_EQ(entry.streamType, 4u);
    const DumpBytes dump(scratch.contents());
    const auto count = dump.at<std::uint32_t>(entry.location.rva);
    EXPECT_EQ(entry.location.dataSize, 4 + count * sizeof(Module));
    std::multimap<QString, Listed> modules;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto record = dump.at<Module>(entry.location.rva + 4 + i * sizeof(Module));
        modules.emplace(dump.string(record.moduleNameRva),
                        Listed{record, dump.bytes(record.cvRecord)});
    }
    return modules;
}

TEST(ModuleListStreamWriter, ListsThisExecutableAtItsBaseWithItsBuildId)
{
    const QString exe = executablePath();
    // Where the file's first bytes are mapped, from the maps text itself.
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    std::uint64_t base = 0;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // fields[5] is the path and fields[2] the offset. The executable's line at offset 0 gives
        // the base the writer must report.
        if (fields.size() >= 6 && fields[5] == exe.toUtf8() &&
            fields[2].toULongLong(nullptr, 16) == 0) {
            base = fields[0].split('-')[0].toULongLong(nullptr, 16);
            break;
        }
    }
    ASSERT_NE(base, 0u);

    const auto modules = writeModules();
    ASSERT_EQ(modules.count(exe), 1u);
    const Module &record = modules.find(exe)->second.record;
    EXPECT_EQ(record.baseOfImage, base);
    // A function of this binary must lie inside the reported span. This shows the span reaches the
    // text mapped after the header, not only the first mapping.
    const auto code = reinterpret_cast<std::uint64_t>(&buildIdOfFile);
    EXPECT_LE(record.baseOfImage, code);
    EXPECT_LT(code, record.baseOfImage + record.sizeOfImage);

    const QByteArray id = buildIdOfFile(exe);
    ASSERT_FALSE(id.isEmpty()) << "the test binary is linked with a build id";
    const QByteArray cv = modules.find(exe)->second.cv;
    // The CodeView record is the four bytes "LEpB" followed by exactly the id bytes.
    EXPECT_EQ(cv.left(4), QByteArray("LEpB"));
    EXPECT_EQ(cv.mid(4), id);
}

TEST(ModuleListStreamWriter, ListsEachSharedLibraryOnceAndNoPlainFiles)
{
    // A mapped file that is not an ELF image, like a shared-memory segment or a font.
    QTemporaryDir dir;
    const QString dataPath = dir.filePath(QStringLiteral("data.bin"));
    QFile data(dataPath);
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(QByteArray(4096, 'd'));
    data.close();
    const int fd = ::open(dataPath.toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The file is readable and mapped from offset 0, so only the ELF magic check keeps it out of
    // the list. The mapping outlives the closed descriptor.
    void *mapping = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapping, MAP_FAILED);

    const auto modules = writeModules();
    // The file is unmapped only after writing, so both walks see it in the maps.
    munmap(mapping, 4096);
    EXPECT_EQ(modules.count(dataPath), 0u);
    int libc = 0;
    // Every name appears once, is absolute and has a non-zero size. libc is counted exactly once,
    // showing its several mappings were merged into one module.
    for (const auto &[name, listed] : modules) {
        EXPECT_EQ(modules.count(name), 1u) << name.toStdString();
        EXPECT_TRUE(name.startsWith(QLatin1Char('/'))) << name.toStdString();
        EXPECT_GT(listed.record.sizeOfImage, 0u);
        libc += name.endsWith(QStringLiteral("/libc.so.6")) ? 1 : 0;
    }
    EXPECT_EQ(libc, 1);
}

TEST(ModuleListStreamWriter, UnreadableMapsGiveAnEmptyList)
{
    // The reader never opens, so both walks find nothing, and write still succeeds with a count of
    // 0.
    const auto modules = writeModules("/nonexistent/maps");
    EXPECT_TRUE(modules.empty());
}

}  // namespace
