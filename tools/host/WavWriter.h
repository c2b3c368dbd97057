#pragma once

#include <QList>
#include <QString>

namespace corvanehost {

enum class WavSampleFormat
{
    Pcm16,    // signed 16-bit integers; values clamped to [-1, 1], NaN written as silence
    Float32,  // IEEE 32-bit floats, written bit for bit
};

// Writes `samples` (one channel, `sampleRate` frames per second) as a RIFF/WAVE file at `path`,
// replacing the file only once it is complete. False, with `error` set, when the file cannot be
// written or the data would not fit a WAVE file's 32-bit sizes.
bool writeWav(const QString &path, const QList<float> &samples, int sampleRate,
              WavSampleFormat format, QString *error = nullptr);

}  // namespace corvanehost
