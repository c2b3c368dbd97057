/*
 * Checks the configuration adapter: it returns its initial value until set, readers on one thread
 * see only whole values while another thread writes, and its destructor clears the process-wide
 * slot only when the slot names it.
 */
#include "Component/Service/MLService/Corvane/Adapters/DravikConfigRunner.h"

#include <thread>

#include <gtest/gtest.h>

#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"

namespace {

TEST(DravikConfigRunner, ReturnsItsInitialValueUntilSetAndTheNewOneAfter)
{
    DravikConfigRunner sut(QStringLiteral("auto"));
    EXPECT_EQ(sut.value(), QStringLiteral("auto"));
    EXPECT_EQ(sut.value(), QStringLiteral("auto"));
    sut.setValue(QStringLiteral("fp32"));
    EXPECT_EQ(sut.value(), QStringLiteral("fp32"));
}

TEST(DravikConfigRunner, ReadersSeeOneWholeValueWhileAnotherThreadWrites)
{
    DravikConfigRunner sut(QStringLiteral("fp16"));
    // The writer alternates between the two values 5000 times while this thread reads; any other
    // text would be a torn read.
    std::thread writer([&] {
        for (int i = 0; i < 5000; ++i) {
            sut.setValue(i % 2 ? QStringLiteral("fp16") : QStringLiteral("fp32"));
        }
    });
    for (int i = 0; i < 5000; ++i) {
        const QString seen = sut.value();
        ASSERT_TRUE(seen == QStringLiteral("fp16") || seen == QStringLiteral("fp32"))
            << seen.toStdString();
    }
    writer.join();
}

TEST(DravikSlots, HoldTheConfigAdapterUntilThatAdapterIsDestroyed)
{
    {
        DravikConfigRunner adapter(QStringLiteral("auto"));
        setConfig(&adapter);
        EXPECT_EQ(getConfig(), &adapter);
    }
    EXPECT_EQ(getConfig(), nullptr);

    DravikConfigRunner installed(QStringLiteral("auto"));
    setConfig(&installed);
    {
        // This adapter is never installed, so its destruction must not touch the slot.
        DravikConfigRunner other(QStringLiteral("auto"));
    }
    EXPECT_EQ(getConfig(), &installed);
    setConfig(nullptr);
}

}  // namespace
