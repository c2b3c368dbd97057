#pragma once

#include <cstdint>

#include <QString>

namespace corvane {

// The channel protocol's version as both processes hold it; laid out exactly as at offset 4 of
// the control block header (four little-endian 16-bit words, the last always 0).
struct AbiVersion
{
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 0;
    uint16_t reserved = 0;

    // "major.minor.revision" in decimal.
    QString toString() const;

    // Symmetric. Equal majors are required; an even minor marks a stable line that any even
    // minor works with; an odd (development) minor works with an equal odd minor of the same
    // revision, or with any lower even minor.
    bool isCompatibleWith(const AbiVersion &other) const;

    bool isStable() const { return minor % 2 == 0; }
};

static_assert(sizeof(AbiVersion) == 8);

// Corvane's own protocol version.
inline constexpr AbiVersion kCorvaneAbiVersion{1, 0, 0, 0};

}  // namespace corvane
