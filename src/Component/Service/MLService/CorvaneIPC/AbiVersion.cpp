/*
 * Formats the protocol version as decimal text and decides, from minor-number parity, whether two
 * versions can work together.
 */
#include "Component/Service/MLService/CorvaneIPC/AbiVersion.h"

namespace corvane {

QString AbiVersion::toString() const
{
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(revision);
}

bool AbiVersion::isCompatibleWith(const AbiVersion &other) const
{
    if (major != other.major) {
        return false;
    }
    const bool thisOdd = minor % 2 != 0;
    const bool otherOdd = other.minor % 2 != 0;
    if (minor == other.minor) {
        return !thisOdd || revision == other.revision;
    }
    if (thisOdd && otherOdd) {
        return false;
    }
    if (!thisOdd && !otherOdd) {
        return true;
    }
    // Mixed parity, e.g. odd 3 against even 2: compatible since 3 > 2; odd 1 against even 2 is
    // not.
    const uint16_t odd = thisOdd ? minor : other.minor;
    const uint16_t even = thisOdd ? other.minor : minor;
    return odd > even;
}

}  // namespace corvane
