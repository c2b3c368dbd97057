#pragma once

#include <QString>

// What a component may do to read configuration: one text value.
class IDravikConfig
{
public:
    virtual ~IDravikConfig() = default;
    // A copy of the configured value.
    virtual QString value() = 0;
};
