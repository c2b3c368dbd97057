/*
 * Tests that copied regions are listed with their addresses and read back byte for byte, and that
 * empty regions and regions beyond the capacity are refused.
 */
#include "Foundation/BreakPadSDK/minidump/MemoryListStreamWriter.h"

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::MemoryDescriptor;
using minidump::MemoryListStreamWriter;
using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

// Turns a pointer into the 64-bit address the writer copies from.
std::uint64_t addressOf(const void *p)
{
    return reinterpret_cast<std::uint64_t>(p);
}

TEST(MemoryListStreamWriter, ListsEachCopiedRegionWithItsBytes)
{
    // Static, so its address stays valid; sizeof includes the terminating NUL, giving 23 bytes.
    static const char first[] = "first region of memory";
    // Bytes follow i * 31 truncated to 8 bits, a pattern that a misplaced copy would break.
    std::vector<unsigned char> second(5000);
    for (std::size_t i = 0; i < second.size(); ++i) {
        second[i] = static_cast<unsigned char>(i * 31);
    }
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    MemoryListStreamWriter sut;
    MemoryDescriptor a{}, b{};
    ASSERT_TRUE(sut.addRegion(file, addressOf(first), sizeof(first), a));
    ASSERT_TRUE(sut.addRegion(file, addressOf(second.data()), second.size(), b));
    minidump::Directory entry{};
    ASSERT_TRUE(sut.write(file, entry));
    EXPECT_EQ(entry.streamType, 5u);
    // A 4-byte count plus two 16-byte descriptors.
    EXPECT_EQ(entry.location.dataSize, 4u + 2 * 16u);

    const DumpBytes dump(scratch.contents());
    ASSERT_EQ(dump.at<std::uint32_t>(entry.location.rva), 2u);
    const auto listedA = dump.at<MemoryDescriptor>(entry.location.rva + 4);
    // rva + 4 skips the count, and rva + 20 skips the count and the first descriptor.
    const auto listedB = dump.at<MemoryDescriptor>(entry.location.rva + 20);
    EXPECT_EQ(listedA.startOfMemoryRange, addressOf(first));
    EXPECT_EQ(listedB.startOfMemoryRange, addressOf(second.data()));
    // The listed descriptor points at the same copy that addRegion reported to the caller.
    EXPECT_EQ(listedA.memory.rva, a.memory.rva);
    EXPECT_EQ(dump.bytes(listedA.memory), QByteArray(first, sizeof(first)));
    EXPECT_EQ(dump.bytes(listedB.memory),
              QByteArray(reinterpret_cast<const char *>(second.data()), 5000));
}

TEST(MemoryListStreamWriter, RefusesEmptyRegionsAndRegionsBeyondItsCapacity)
{
    static const char byte = 'x';
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    MemoryListStreamWriter sut;
    MemoryDescriptor descriptor{};
    // The zero-size case is tried first, so it cannot be confused with the capacity limit.
    EXPECT_FALSE(sut.addRegion(file, addressOf(&byte), 0, descriptor));
    // Every one-byte region up to kCapacity is accepted, even with the same address repeated; the
    // next one is refused.
    for (std::size_t i = 0; i < MemoryListStreamWriter::kCapacity; ++i) {
        ASSERT_TRUE(sut.addRegion(file, addressOf(&byte), 1, descriptor)) << i;
    }
    EXPECT_FALSE(sut.addRegion(file, addressOf(&byte), 1, descriptor));
    EXPECT_EQ(sut.count(), MemoryListStreamWriter::kCapacity);
    minidump::Directory entry{};
    ASSERT_TRUE(sut.write(file, entry));
    EXPECT_EQ(DumpBytes(scratch.contents()).at<std::uint32_t>(entry.location.rva),
              MemoryListStreamWriter::kCapacity);
}

}  // namespace
