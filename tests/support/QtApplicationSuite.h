#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace testsupport {

// A fixture whose tests run with a Qt core application, made for the suite and gone after it:
// the code under test uses the event loop, its timers and queued calls.
class QtApplicationSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "corvane-test";
        static char *argv[] = {name, nullptr};
        s_app = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete s_app;
        s_app = nullptr;
    }

private:
    static inline QCoreApplication *s_app = nullptr;
};

}  // namespace testsupport
