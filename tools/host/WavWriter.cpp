/*
 * Serialises mono float samples into a complete RIFF/WAVE image in memory, then hands it to
 * QSaveFile. An existing file at the path is therefore replaced only after commit succeeds and is
 * left as it was on any failure. Pcm16 converts each sample through toPcm16; Float32 copies its
 * bits unchanged and adds the extra fmt field and fact chunk that non-PCM data needs.
 */
#include "WavWriter.h"

#include <QByteArray>
#include <QSaveFile>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace corvanehost {

namespace {

constexpr quint16 kFormatPcm = 1;
constexpr quint16 kFormatIeeeFloat = 3;

void putU16(QByteArray &out, quint16 v)
{
    char bytes[2];
    qToLittleEndian(v, bytes);
    out.append(bytes, 2);
}

void putU32(QByteArray &out, quint32 v)
{
    char bytes[4];
    qToLittleEndian(v, bytes);
    out.append(bytes, 4);
}

qint16 toPcm16(float v)
{
    // Checked first because fmin and fmax return the non-NaN operand, which would turn NaN into
    // full scale instead of silence.
    if (std::isnan(v)) {
        return 0;
    }
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, v));
    // Scales by 32767 so -1 and 1 map symmetrically. lrint rounds halves to even under the default
    // rounding mode, so 0.5 gives 16383.5 and then 16384.
    return static_cast<qint16>(std::lrint(clamped * 32767.0f));
}

}  // namespace

bool writeWav(const QString &path, const QList<float> &samples, int sampleRate,
              WavSampleFormat format, QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (sampleRate <= 0) {
        return fail(QStringLiteral("sample rate must be positive"));
    }

    const bool isFloat = format == WavSampleFormat::Float32;
    const quint16 bytesPerSample = isFloat ? 4 : 2;
    const quint64 dataBytes = quint64(samples.size()) * bytesPerSample;
    // Non-PCM data needs the extended fmt chunk (cbSize) and a fact chunk.
    const quint32 fmtSize = isFloat ? 18 : 16;
    const quint32 factBytes = isFloat ? 12 : 0;
    // For PCM the header totals 36 bytes plus data, a 44-byte file for no samples; for float it is
    // 50 plus data, 58 bytes in all. The check keeps the 32-bit RIFF and data sizes from wrapping.
    const quint64 riffSize = 4 + (8 + fmtSize) + factBytes + 8 + dataBytes;
    if (riffSize > std::numeric_limits<quint32>::max()) {
        return fail(QStringLiteral("too many samples for a WAVE file"));
    }

    QByteArray out;
    out.reserve(int(8 + riffSize));
    out.append("RIFF", 4);
    putU32(out, quint32(riffSize));
    out.append("WAVE", 4);

    out.append("fmt ", 4);
    putU32(out, fmtSize);
    putU16(out, isFloat ? kFormatIeeeFloat : kFormatPcm);
    putU16(out, 1);  // channels
    putU32(out, quint32(sampleRate));
    putU32(out, quint32(sampleRate) * bytesPerSample);
    putU16(out, bytesPerSample);  // block align
    putU16(out, bytesPerSample * 8);
    if (isFloat) {
        putU16(out, 0);
        out.append("fact", 4);
        putU32(out, 4);
        putU32(out, quint32(samples.size()));
    }

    out.append("data", 4);
    putU32(out, quint32(dataBytes));
    for (float v : samples) {
        if (isFloat) {
            quint32 bits;
            // Copying the bits keeps -0, infinities and NaN payloads exactly as they were.
            std::memcpy(&bits, &v, sizeof bits);
            putU32(out, bits);
        } else {
            putU16(out, quint16(toPcm16(v)));
        }
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(file.errorString());
    }
    if (file.write(out) != out.size() || !file.commit()) {
        return fail(file.errorString());
    }
    return true;
}

}  // namespace corvanehost
