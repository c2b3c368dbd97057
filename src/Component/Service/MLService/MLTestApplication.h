#pragma once

// Test helper: one QCoreApplication for the whole test binary. The application registry (which
// owns the runtime environment and the backend) lives as long as that object, and a class's
// singleton id outlives it, so a binary that uses the registry keeps one application object
// from the first test to the last.

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include "Component/DataManagement/FileManager/FileManager.h"

namespace mltest {

class ApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { m_app = std::make_unique<QCoreApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[16] = "corvane-test";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
};

inline QString tinyModel(const char *file)
{
    return FileManager::joinPath(FileManager::applicationDirectory().absoluteFilePath("tessal"),
                                 QString::fromUtf8(file));
}

inline QString brokenModel(const char *file)
{
    return FileManager::joinPath(QStringLiteral(CORVANE_BROKEN_MODELS_DIR),
                                 QString::fromUtf8(file));
}

#if defined(CORVANE_REPRESENTATIVE_MODELS_DIR)
inline QString representativeModel(const char *file)
{
    return FileManager::joinPath(QStringLiteral(CORVANE_REPRESENTATIVE_MODELS_DIR),
                                 QString::fromUtf8(file));
}
#endif

}  // namespace mltest
