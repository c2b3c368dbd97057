#pragma once

#include "Component/Service/MLService/Corvane/Adapters/IDravikAnalytics.h"
#include "Component/Service/MLService/Corvane/Adapters/IDravikConfig.h"
#include "Component/Service/MLService/Corvane/Adapters/IDravikLogger.h"

// Process-wide slots for the three adapters. Plain pointers: set once by main's start-up,
// before any thread that reads them exists, and never cleared. Null until set.
void setLogger(IDravikLogger *logger);
IDravikLogger *getLogger();
void setAnalytics(IDravikAnalytics *analytics);
IDravikAnalytics *getAnalytics();
void setConfig(IDravikConfig *config);
IDravikConfig *getConfig();
