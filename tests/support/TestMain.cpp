// Test entry point: every test process gets a private HOME and XDG folders, so nothing a test
// does can reach the real home or application-data folders.

#include <cstdlib>

#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // A death-test child is this binary run again: it keeps its parent's private HOME, which
    // the parent removes, instead of making one of its own that nobody would remove.
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]).startsWith("--gtest_internal_run_death_test")) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/corvane-test-home-XXXXXX"));
    if (!home.isValid()) {
        return 2;
    }
    const QByteArray root = home.path().toUtf8();
    setenv("HOME", root.constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/.local/share").constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/.config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/.cache").constData(), 1);
    setenv("XDG_RUNTIME_DIR", root.constData(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
