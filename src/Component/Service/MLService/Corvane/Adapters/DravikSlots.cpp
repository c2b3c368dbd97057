/*
 * Holds the three process-wide adapter pointers in file-local variables. Each setter overwrites
 * its slot and each getter returns it, null until set, with no locking.
 */
#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"

namespace {
IDravikLogger *g_logger = nullptr;
IDravikAnalytics *g_analytics = nullptr;
IDravikConfig *g_config = nullptr;
}  // namespace

void setLogger(IDravikLogger *logger)
{
    g_logger = logger;
}

IDravikLogger *getLogger()
{
    return g_logger;
}

void setAnalytics(IDravikAnalytics *analytics)
{
    g_analytics = analytics;
}

IDravikAnalytics *getAnalytics()
{
    return g_analytics;
}

void setConfig(IDravikConfig *config)
{
    g_config = config;
}

IDravikConfig *getConfig()
{
    return g_config;
}
