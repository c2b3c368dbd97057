/*
 * Checks FileManager's name helpers against tables of inputs and expected outputs. uniqueFileName
 * and uniqueUuidPath run against a temporary folder. sanitizeFileName, limitFileNameLength,
 * truncateUtf8, suffix and parentPath are checked as plain string functions; the only file created
 * is in one overlong-name check. The sanitize table is shared by a single-thread run and an
 * eight-thread run, so both compare against the same expectations. A LogCapture around the calls
 * requires that these helpers log nothing for the tested inputs.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Component/DataManagement/FileManager/FileManager.h"
#include "LogCapture.h"

using testsupport::LogCapture;

namespace {

// Creates or empties the file and reports whether opening it for writing worked. It fails when the
// folder is missing or the name is too long for the file system, and the overlong-name test relies
// on that failure.
bool touch(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly);
}

// One to eight lower-case hex digits without leading zeros.
const QString kHex = QStringLiteral("(0|[1-9a-f][0-9a-f]{0,7})");

// One row of the uniqueFileName table: the name to ask for, what occupies that name in the folder
// beforehand, and a pattern the whole result must match.
struct UniqueCase
{
    const char *name;
    enum
    {
        Free,
        TakenByFile,
        TakenByFolder
    } taken;
    const char *pattern;  // %1 stands for the random digits
};

class UniqueFileName : public ::testing::TestWithParam<UniqueCase>
{
protected:
    // A fresh empty folder for each parameter row, so files made for one row never make another
    // row's name taken.
    QTemporaryDir dir;
};

TEST_P(UniqueFileName, ReturnsAFreeNameBuiltFromTheGivenOne)
{
    const UniqueCase &c = GetParam();
    const QString name = QString::fromUtf8(c.name);
    if (c.taken == UniqueCase::TakenByFile) {
        // The parent folder is created first because a row such as "sub/x.txt" names a file below
        // a subfolder that does not exist yet.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(dir.filePath(name)).path()));
        ASSERT_TRUE(touch(dir.filePath(name)));
    } else if (c.taken == UniqueCase::TakenByFolder) {
        ASSERT_TRUE(QDir().mkpath(dir.filePath(name)));
    }
    // The %1 placeholder is swapped for kHex and the result must match in full, so "plain_%1"
    // accepts "plain_0" or "plain_1f" but not "plain_01" or a name with text after the digits.
    const QRegularExpression expected(QRegularExpression::anchoredPattern(
        QString::fromUtf8(c.pattern).replace(QStringLiteral("%1"), kHex)));
    LogCapture capture;
    const QString result = FileManager::uniqueFileName(QDir(dir.path()), name);
    EXPECT_TRUE(expected.match(result).hasMatch()) << result.toStdString();
    // The free-name check is made only for a non-empty name; an empty name must simply come back
    // empty, as the last row expects.
    if (!name.isEmpty()) {
        EXPECT_FALSE(QDir(dir.path()).exists(result)) << result.toStdString();
    }
    // No log lines may be produced, whether the name was free or taken.
    EXPECT_EQ(capture.texts(), QStringList());
}

// Rows show where the digits go: after the part of the last component before its first dot. So
// "report.final.pdf" becomes "report_<hex>.final.pdf" and ".config" becomes "_<hex>.config". A
// free name comes back unchanged, and a folder occupies a name just as a file does.
INSTANTIATE_TEST_SUITE_P(
    Table, UniqueFileName,
    ::testing::Values(
        UniqueCase{"free.txt", UniqueCase::Free, R"(free\.txt)"},
        UniqueCase{"plain", UniqueCase::TakenByFile, R"(plain_%1)"},
        UniqueCase{"report.final.pdf", UniqueCase::TakenByFile, R"(report_%1\.final\.pdf)"},
        UniqueCase{"archive.tar.gz", UniqueCase::TakenByFile, R"(archive_%1\.tar\.gz)"},
        UniqueCase{".config", UniqueCase::TakenByFile, R"(_%1\.config)"},
        UniqueCase{"folder", UniqueCase::TakenByFolder, R"(folder_%1)"},
        // Variants keep only the last component.
        UniqueCase{"sub/x.txt", UniqueCase::TakenByFile, R"(x_%1\.txt)"},
        UniqueCase{"", UniqueCase::Free, R"()"}));

TEST(UniqueFileNameVariants, EveryVariantIsBuiltFromTheGivenNameNotFromThePreviousCandidate)
{
    // With the name and many single-step variants taken, a variant built from a previous
    // candidate would show two digit groups.
    QTemporaryDir dir;
    // Only "a.b" is created and no result is written to disk, so every call faces the same folder
    // and may repeat an earlier answer.
    ASSERT_TRUE(touch(dir.filePath("a.b")));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString result = FileManager::uniqueFileName(QDir(dir.path()), QStringLiteral("a.b"));
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern("a_" + kHex + "\\.b"))
                        .match(result)
                        .hasMatch())
            << result.toStdString();
        seen.insert(result);
    }
    // The digits come from a generator, not a counter or a constant.
    EXPECT_GT(seen.size(), 150);
}

TEST(UniqueUuidPath, NamesAFreePathAfterANewUuidEachTime)
{
    QTemporaryDir dir;
    // One call passes the folder with a trailing slash and one without; the pattern below requires
    // exactly one slash before the 32 hex digits in both cases.
    const QString first = FileManager::uniqueUuidPath(dir.path() + QStringLiteral("/"));
    const QString second = FileManager::uniqueUuidPath(dir.path());
    // escape() makes the temporary folder's path match literally, since it can hold regex
    // characters such as dots.
    const QRegularExpression form(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(dir.path()) + QStringLiteral("/[0-9a-f]{32}")));
    EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(form.match(second).hasMatch()) << second.toStdString();
    EXPECT_NE(first, second);
    EXPECT_FALSE(QFile::exists(first));
}

// --- sanitizeFileName ---------------------------------------------------------------------------

struct SanitizeCase
{
    QString name;
    QString replacement;
    QString expected;
};

// Rows show the order of the steps. In "name  \t" the tab becomes "_" before trimming, so the
// spaces before it stay. Trailing spaces, no-break and ideographic spaces, and dots are trimmed,
// so "con." and "Com9.." shrink to a device name that is then replaced whole, case-insensitively,
// while "con.txt" and "com10" stay. A name of only dots becomes the replacement, but one of only
// spaces becomes empty. 296 "x" plus ".txt" is cut to 251 plus ".txt", 255 units.
std::vector<SanitizeCase> sanitizeCases()
{
    // Most rows use "_" so each replaced character shows as one underscore. Other rows use an
    // empty replacement, which deletes the character, a two-character one, and "\1", which must
    // come out literally.
    const QString u = QStringLiteral("_");
    return {
        {QStringLiteral("a\tb"), u, QStringLiteral("a_b")},
        {QStringLiteral("a\nb\rc"), u, QStringLiteral("a_b_c")},
        {QStringLiteral("name  \t"), u, QStringLiteral("name  _")},
        {QStringLiteral("name   "), u, QStringLiteral("name")},
        {QStringLiteral("name\u00A0\u3000 "), u, QStringLiteral("name")},
        {QStringLiteral("  lead"), u, QStringLiteral("  lead")},
        {QStringLiteral("..."), u, u},
        {QStringLiteral(".. "), u, u},
        {QStringLiteral("a.b"), u, QStringLiteral("a.b")},
        {QStringLiteral("a:b?c"), u, QStringLiteral("a_b_c")},
        {QStringLiteral("a/b?c<d>e\\f:g*h|i\"j"), u, QStringLiteral("a_b_c_d_e_f_g_h_i_j")},
        {QStringLiteral("::"), u, QStringLiteral("__")},
        {QStringLiteral("CON"), u, u},
        {QStringLiteral("con."), u, u},
        {QStringLiteral("lpt1"), u, u},
        {QStringLiteral("Com9.."), u, u},
        {QStringLiteral("nUl"), u, u},
        {QStringLiteral("aux"), u, u},
        {QStringLiteral("prn"), u, u},
        {QStringLiteral("con.txt"), u, QStringLiteral("con.txt")},
        {QStringLiteral("console"), u, QStringLiteral("console")},
        {QStringLiteral("com10"), u, QStringLiteral("com10")},
        // The forbidden character goes first, so the device name no longer matches whole.
        {QStringLiteral("con:"), u, QStringLiteral("con_")},
        {QString(), u, QString()},
        {QStringLiteral("   "), u, QString()},
        {QStringLiteral("a:b"), QString(), QStringLiteral("ab")},
        {QStringLiteral("a:b"), QStringLiteral("--"), QStringLiteral("a--b")},
        // The replacement is plain text, never a reference to what a pattern captured.
        {QStringLiteral("con"), QStringLiteral("\\1"), QStringLiteral("\\1")},
        {QStringLiteral("a:b"), QStringLiteral("\\1"), QStringLiteral("a\\1b")},
        {QStringLiteral(".."), QStringLiteral("~"), QStringLiteral("~")},
        {QStringLiteral("x").repeated(296) + QStringLiteral(".txt"), u,
         QStringLiteral("x").repeated(251) + QStringLiteral(".txt")},
        // An unpaired surrogate is replaced like a forbidden character, and does not keep the
        // other rules from seeing the name; a whole pair is a character and stays.
        {QStringLiteral("../../etc/passwd:x*") + QChar(0xD800), u,
         QStringLiteral(".._.._etc_passwd_x__")},
        {QStringLiteral("a") + QChar(0xDC00) + QStringLiteral("b:"), u, QStringLiteral("a_b_")},
        {QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"), QString(),
         QStringLiteral("ab")},
        {QString(QChar(0xDE00)) + QChar(0xD83D) + QStringLiteral("con"), QStringLiteral("-"),
         QStringLiteral("--con")},
        {QStringLiteral("CON") + QChar(0xD800), u, QStringLiteral("CON_")},
        {QString::fromUtf8("\xF0\x9F\x98\x80 .txt:"), u,
         QString::fromUtf8("\xF0\x9F\x98\x80 .txt_")},
    };
}

TEST(SanitizeFileName, CleansInTheDocumentedOrder)
{
    LogCapture capture;
    // Every row runs through sanitizeFileName on this one thread, and nothing may be logged for
    // any of them.
    for (const SanitizeCase &c : sanitizeCases()) {
        EXPECT_EQ(FileManager::sanitizeFileName(c.name, c.replacement), c.expected)
            << "name " << c.name.toStdString() << " replacement " << c.replacement.toStdString();
    }
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST(SanitizeFileName, GivesTheSameResultsFromManyThreadsAtOnce)
{
    const std::vector<SanitizeCase> cases = sanitizeCases();
    // Atomic because all eight threads add to it; each thread runs the whole table 50 times,
    // giving any state shared between calls many chances to clash.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                for (const SanitizeCase &c : cases) {
                    if (FileManager::sanitizeFileName(c.name, c.replacement) != c.expected) {
                        ++wrong;
                    }
                }
            }
        });
    }
    // All threads are joined before the count is read, so no increment can land after the check.
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST(SanitizeFileName, MakesAnOverlongNameUsableOnTheDisk)
{
    QTemporaryDir dir;
    const QString raw = QStringLiteral("a:b").repeated(99) + QStringLiteral(".txt");  // 301 units
    // Creating the raw name must fail on this file system, so the later successful create depends
    // on the length cut.
    ASSERT_FALSE(touch(dir.filePath(raw)));
    const QString clean = FileManager::sanitizeFileName(raw, QStringLiteral("_"));
    // Each "a:b" becomes "a_b" first, and then the stem is cut: the 297 units of "a_b" keep their
    // first 251, plus ".txt", 255 units in all.
    EXPECT_EQ(clean, QStringLiteral("a_b").repeated(99).left(251) + QStringLiteral(".txt"));
    EXPECT_TRUE(touch(dir.filePath(clean)));
    // The folder holds exactly one file, listed under the cleaned name.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{clean});
}

// --- limitFileNameLength, truncateUtf8 ----------------------------------------------------------

struct LimitCase
{
    QString name;
    // Signed so that zero and negative limits can be tested; both give an empty result.
    qint64 max;
    QString expected;
};

TEST(LimitFileNameLength, KeepsTheExtensionWhereItFits)
{
    const QString a = QStringLiteral("a");
    // A dot plus 249 "e" makes a 250-unit extension, longer than the 200 units of it that the rows
    // below keep.
    const QString longExtension = QStringLiteral(".") + QStringLiteral("e").repeated(249);
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two units
    // With 100 "a" and that extension (350 units), the extension keeps 200 and the stem 55,
    // totalling 255. With 10 "a" (260 units), the stem keeps its 10 and only the extension
    // shrinks. "abcdef.txt" at 8 shortens the stem to keep ".txt", while "abc.defgh" at 6 just
    // loses its tail, giving "abc.de".
    const std::vector<LimitCase> cases = {
        {QStringLiteral("short.txt"), 255, QStringLiteral("short.txt")},
        {QStringLiteral("abcdef.txt"), 10, QStringLiteral("abcdef.txt")},
        {QStringLiteral("abcdef.txt"), 8, QStringLiteral("abcd.txt")},
        {QStringLiteral(".hiddenfile"), 4, QStringLiteral(".hid")},
        {QStringLiteral("noextension"), 2, QStringLiteral("no")},
        {a.repeated(100) + longExtension, 255, a.repeated(55) + longExtension.left(200)},
        {a.repeated(10) + longExtension, 255, a.repeated(10) + longExtension.left(200)},
        {QStringLiteral("abc.defgh"), 6, QStringLiteral("abc.de")},
        {QStringLiteral("abc.defgh"), 3, QStringLiteral("abc")},
        {QStringLiteral("x").repeated(296) + QStringLiteral(".txt"), 255,
         QStringLiteral("x").repeated(251) + QStringLiteral(".txt")},
        // A leading dot starts no extension: the name is cut like one without a dot.
        {QStringLiteral(".") + QStringLiteral("x").repeated(300), 255,
         QStringLiteral(".") + QStringLiteral("x").repeated(254)},
        {QStringLiteral("abc"), 0, QString()},
        {QStringLiteral("abc"), -1, QString()},
        {QString(), -1, QString()},
        // A cut never leaves half a surrogate pair behind.
        {QStringLiteral("ab") + face + QStringLiteral("cd.txt"), 7, QStringLiteral("ab.txt")},
        {QStringLiteral("ab") + face + QStringLiteral("cd.txt"), 8,
         QStringLiteral("ab") + face + QStringLiteral(".txt")},
        {face + face, 3, face},
        {face, 1, QString()},
    };
    // "ab" + face + "cd.txt" is 10 units. At limit 7 the stem may keep 3 units, which would split
    // the pair after "ab", so only "ab" stays. At limit 8 its 4 units hold the whole pair.
    for (const LimitCase &c : cases) {
        const QString result = FileManager::limitFileNameLength(c.name, c.max);
        EXPECT_EQ(result, c.expected) << c.name.toStdString() << " max " << c.max;
        // For every row the result is no longer than the limit, with a negative limit counting as
        // zero.
        EXPECT_LE(result.size(), std::max<qint64>(c.max, 0));
    }
}

TEST(TruncateUtf8, KeepsWholeCharactersWithinTheByteLimit)
{
    const QString eAcute = QString::fromUtf8("a\xC3\xA9");    // 1 + 2 bytes
    const QString euro = QString::fromUtf8("a\xE2\x82\xAC");  // 1 + 3 bytes
    const QString face = QString::fromUtf8(
        "a\xF0\x9F\x98\x80"
        "b");  // 1 + 4 + 1 bytes
    // Limits count UTF-8 bytes, not UTF-16 units. "a" plus a two-byte character needs 3 bytes, so
    // a limit of 2 keeps only "a". A four-byte character after "a" needs 5 bytes, so 4 keeps "a",
    // 5 keeps both, and 6 also adds the trailing "b".
    const std::vector<LimitCase> cases = {
        {QStringLiteral("abc"), 2, QStringLiteral("ab")},
        {QStringLiteral("abc"), 3, QStringLiteral("abc")},
        {QStringLiteral("abc"), 10, QStringLiteral("abc")},
        {eAcute, 2, QStringLiteral("a")},
        {eAcute, 3, eAcute},
        {euro, 3, QStringLiteral("a")},
        {euro, 2, QStringLiteral("a")},
        {face, 4, QStringLiteral("a")},
        {face, 5, QString::fromUtf8("a\xF0\x9F\x98\x80")},
        {face, 6, face},
        {QString::fromUtf8("\xC3\xA9"), 1, QString()},
        {QStringLiteral("abc"), 0, QString()},
        {QStringLiteral("abc"), -5, QString()},
        {QString(), 0, QString()},
    };
    for (const LimitCase &c : cases) {
        const QString result = FileManager::truncateUtf8(c.name, c.max);
        EXPECT_EQ(result, c.expected) << c.name.toStdString() << " limit " << c.max;
        // Measured in encoded bytes, so each row's result fits the limit once written as UTF-8.
        EXPECT_LE(result.toUtf8().size(), std::max<qint64>(c.max, 0));
    }
}

// --- suffix, parentPath -------------------------------------------------------------------------

struct PathCase
{
    // A plain function pointer, so suffix and parentPath must both be static and take a QString by
    // value to fit the table.
    QString (*op)(QString);
    // Only printed in the failure message, to say which function gave the wrong result.
    const char *name;
    const char *input;
    const char *expected;
};

class PathParts : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(PathParts, GiveTheDocumentedResult)
{
    const PathCase &c = GetParam();
    EXPECT_EQ(c.op(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
        << c.name << "(\"" << c.input << "\")";
}

// suffix looks only at the last dot of the last component and ignores a trailing slash, so
// "a.d/plain" has none and "a/b.c/" gives "c". Unlike limitFileNameLength, a leading dot does
// start a suffix. parentPath also drops a trailing slash, gives empty for a single component even
// after a root slash, and treats "a//c" as having parent "a".
INSTANTIATE_TEST_SUITE_P(
    Table, PathParts,
    ::testing::Values(PathCase{&FileManager::suffix, "suffix", "archive.tar.gz", "gz"},
                      PathCase{&FileManager::suffix, "suffix", "dir/name.", ""},
                      PathCase{&FileManager::suffix, "suffix", ".hidden", "hidden"},
                      PathCase{&FileManager::suffix, "suffix", "plain", ""},
                      PathCase{&FileManager::suffix, "suffix", "a.d/plain", ""},
                      PathCase{&FileManager::suffix, "suffix", "a/b.c/", "c"},
                      PathCase{&FileManager::suffix, "suffix", "", ""},
                      PathCase{&FileManager::parentPath, "parentPath", "a/b/c", "a/b"},
                      PathCase{&FileManager::parentPath, "parentPath", "a/b/c/", "a/b"},
                      PathCase{&FileManager::parentPath, "parentPath", "c", ""},
                      PathCase{&FileManager::parentPath, "parentPath", "/c", ""},
                      PathCase{&FileManager::parentPath, "parentPath", "a//c", "a"},
                      PathCase{&FileManager::parentPath, "parentPath", "", ""},
                      PathCase{&FileManager::parentPath, "parentPath", "///", ""}));

}  // namespace
