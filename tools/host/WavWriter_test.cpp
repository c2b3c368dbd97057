/*
 * Tests writeWav by reading its files back with a chunk walker of its own and checking the header
 * fields, the PCM and float sample encodings, empty output and the failure cases. parse walks
 * chunks from offset 12, keeps the fmt, fact and data contents it finds, and flags sizes that
 * overrun the file or leave trailing bytes. Each test writes into a QTemporaryDir, then feeds
 * readAll's bytes to parse.
 */
#include "WavWriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "LogCapture.h"

using corvanehost::WavSampleFormat;
using corvanehost::writeWav;

namespace {

quint16 u16(const QByteArray &b, int at)
{
    // Reads little-endian at a byte offset; callers must keep at + 2 (or at + 4 for u32) within
    // the array.
    return qFromLittleEndian<quint16>(b.constData() + at);
}
quint32 u32(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

// The chunks of a RIFF/WAVE file, read independently of the writer.
struct ParsedWav
{
    quint16 formatTag = 0;
    quint16 channels = 0;
    quint32 sampleRate = 0;
    quint32 byteRate = 0;
    quint16 blockAlign = 0;
    quint16 bitsPerSample = 0;
    bool hasFact = false;
    quint32 factFrames = 0;
    QByteArray data;
};

ParsedWav parse(const QByteArray &file)
{
    ParsedWav w;
    EXPECT_GE(file.size(), 12);
    EXPECT_EQ(file.left(4), QByteArray("RIFF"));
    // The RIFF size excludes the 8-byte tag and size field, so it must equal the file length minus
    // 8.
    EXPECT_EQ(u32(file, 4), quint32(file.size() - 8)) << "RIFF size must cover the whole file";
    EXPECT_EQ(file.mid(8, 4), QByteArray("WAVE"));
    int at = 12;
    while (at + 8 <= file.size()) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = u32(file, at + 4);
        const int body = at + 8;
        EXPECT_LE(qint64(body) + size, file.size()) << id.constData() << " chunk overruns the file";
        if (id == "fmt ") {
            w.formatTag = u16(file, body);
            w.channels = u16(file, body + 2);
            w.sampleRate = u32(file, body + 4);
            w.byteRate = u32(file, body + 8);
            w.blockAlign = u16(file, body + 12);
            w.bitsPerSample = u16(file, body + 14);
        } else if (id == "fact") {
            w.hasFact = true;
            w.factFrames = u32(file, body);
        } else if (id == "data") {
            w.data = file.mid(body, int(size));
        }
        // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
        at = body + int(size) + int(size & 1);
    }
    EXPECT_EQ(at, file.size()) << "trailing bytes after the last chunk";
    return w;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

struct Pcm16Case
{
    float in;
    qint16 expected;
};

// Lets gtest print each case as "input -> expected" in failure messages.
void PrintTo(const Pcm16Case &c, std::ostream *os)
{
    *os << c.in << " -> " << c.expected;
}

class WavPcm16 : public ::testing::TestWithParam<Pcm16Case>
{
};

TEST_P(WavPcm16, ScalesClampsAndSilencesNaN)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("one.wav"));
    // A known neighbour on each side shows the sample lands in its own slot.
    ASSERT_TRUE(writeWav(path, {0.25f, GetParam().in, -0.25f}, 22050, WavSampleFormat::Pcm16));
    const ParsedWav w = parse(readAll(path));
    ASSERT_EQ(w.data.size(), 6);
    // 0.25 scales to 8191.75, which rounds to 8192.
    EXPECT_EQ(qint16(u16(w.data, 0)), 8192);
    EXPECT_EQ(qint16(u16(w.data, 2)), GetParam().expected) << "input " << GetParam().in;
    EXPECT_EQ(qint16(u16(w.data, 4)), -8192);
}

// Values past ±1 and both infinities clamp to ±32767, never -32768; 0.5 lands on 16384 after
// rounding half to even.
INSTANTIATE_TEST_SUITE_P(
    Table, WavPcm16,
    ::testing::Values(Pcm16Case{0.0f, 0}, Pcm16Case{1.0f, 32767}, Pcm16Case{-1.0f, -32767},
                      Pcm16Case{0.5f, 16384}, Pcm16Case{-0.5f, -16384}, Pcm16Case{7.0f, 32767},
                      Pcm16Case{-7.0f, -32767},
                      Pcm16Case{std::numeric_limits<float>::infinity(), 32767},
                      Pcm16Case{-std::numeric_limits<float>::infinity(), -32767},
                      Pcm16Case{std::numeric_limits<float>::quiet_NaN(), 0}));

TEST(WavWriter, Pcm16HeaderDescribesMonoSixteenBit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("pcm.wav"));
    ASSERT_TRUE(writeWav(path, QList<float>(5, 0.1f), 24000, WavSampleFormat::Pcm16));
    const ParsedWav w = parse(readAll(path));
    EXPECT_EQ(w.formatTag, 1);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sampleRate, 24000u);
    // Byte rate is 24000 samples per second times 2 bytes; five samples give 10 data bytes.
    EXPECT_EQ(w.byteRate, 48000u);
    EXPECT_EQ(w.blockAlign, 2);
    EXPECT_EQ(w.bitsPerSample, 16);
    EXPECT_FALSE(w.hasFact);
    EXPECT_EQ(w.data.size(), 10);
}

TEST(WavWriter, FloatKeepsEveryValueBitForBit)
{
    const QList<float> samples = {0.0f,      -0.0f,      1.5f,
                                  -3.25e-7f, 12345.678f, std::numeric_limits<float>::infinity()};
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("float.wav"));
    ASSERT_TRUE(writeWav(path, samples, 44100, WavSampleFormat::Float32));
    const ParsedWav w = parse(readAll(path));
    EXPECT_EQ(w.formatTag, 3);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sampleRate, 44100u);
    // 44100 times 4 bytes per float; the fact chunk must count the 6 samples.
    EXPECT_EQ(w.byteRate, 176400u);
    EXPECT_EQ(w.blockAlign, 4);
    EXPECT_EQ(w.bitsPerSample, 32);
    EXPECT_TRUE(w.hasFact);
    EXPECT_EQ(w.factFrames, quint32(samples.size()));
    ASSERT_EQ(w.data.size(), samples.size() * 4);
    for (int i = 0; i < samples.size(); ++i) {
        quint32 expected;
        // Compares raw bits, so -0.0 and infinity are checked exactly rather than by float
        // equality.
        std::memcpy(&expected, &samples[i], 4);
        EXPECT_EQ(u32(w.data, i * 4), expected) << "sample " << i;
    }
}

TEST(WavWriter, NoSamplesGiveAValidEmptyFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (auto format : {WavSampleFormat::Pcm16, WavSampleFormat::Float32}) {
        // Both formats reuse one path, so the float pass overwrites the PCM file.
        const QString path = dir.filePath(QStringLiteral("empty.wav"));
        ASSERT_TRUE(writeWav(path, {}, 16000, format));
        const ParsedWav w = parse(readAll(path));
        EXPECT_TRUE(w.data.isEmpty());
        EXPECT_EQ(w.sampleRate, 16000u);
    }
}

TEST(WavWriter, RefusesWhatItCannotWriteAndLeavesOldFileAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    // The parent folders do not exist, so opening the save file fails and error is filled.
    EXPECT_FALSE(writeWav(dir.filePath(QStringLiteral("missing/sub/x.wav")), {0.1f}, 16000,
                          WavSampleFormat::Pcm16, &error));
    EXPECT_FALSE(error.isEmpty());

    const QString path = dir.filePath(QStringLiteral("keep.wav"));
    ASSERT_TRUE(writeWav(path, {0.5f}, 16000, WavSampleFormat::Pcm16));
    const QByteArray before = readAll(path);
    error.clear();
    // A zero sample rate is refused before the file is opened, so keep.wav must still hold the
    // earlier bytes.
    EXPECT_FALSE(writeWav(path, {0.25f}, 0, WavSampleFormat::Pcm16, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readAll(path), before);
}

}  // namespace
