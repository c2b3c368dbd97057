/*
 * Builds the module list stream from the maps file and this process's own memory, walking the maps
 * twice. The first walk only counts modules, so the count word and the array of records can be
 * reserved in one piece. The second walk fills each record in place, while each name string and
 * CodeView record is appended after the array. forEachModule joins consecutive mappings of one
 * file into a span. readBuildId finds the GNU build id in the image's PT_NOTE segments through
 * readOwnMemory, which turns unmapped addresses into short reads rather than faults.
 */
#include "Foundation/BreakPadSDK/minidump/ModuleListStreamWriter.h"

#include <elf.h>

#include <cstring>

#include "Foundation/BreakPadSDK/minidump/ProcMaps.h"
#include "Foundation/BreakPadSDK/minidump/ProcessMemory.h"

namespace minidump {

namespace {

// One module being gathered. base is the start of the mapping at file offset 0, and end is the end
// of the last later mapping of the same path. The path is copied with a terminator because
// entry.path points into the reader's buffer and lasts only until its next().
struct ModuleSpan
{
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    char path[4096] = {};
    std::size_t pathLength = 0;
};

// A mapping begins an image only if it maps a file by absolute path from offset 0, is readable,
// and its first SELFMAG bytes match the ELF magic. Anonymous and "[stack]"-style entries fail the
// path test before any memory is read.
bool startsElfImage(const MapsEntry &entry)
{
    if (entry.offset != 0 || entry.pathLength == 0 || entry.path[0] != '/' || !entry.readable()) {
        return false;
    }
    unsigned char magic[SELFMAG];
    return readOwnMemory(entry.start, magic, SELFMAG) == SELFMAG &&
           std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// Calls `emit` for each module in map order; stops early when it returns false.
template <typename Emit>
void forEachModule(const char *mapsPath, ModuleSpan &current, Emit &&emit)
{
    ProcMapsReader reader(mapsPath);
    MapsEntry entry;
    bool open = false;
    while (reader.next(entry)) {
        // A continuation is a later mapping with the same path and a non-zero offset, and it moves
        // end past itself. A same-path mapping at offset 0 instead starts a new module. Mappings
        // in between that begin no image, such as anonymous ones, fall through the next test
        // without closing the span, so segments of the file after them still join it.
        const bool samePath = open && entry.pathLength == current.pathLength &&
                              std::memcmp(entry.path, current.path, entry.pathLength) == 0;
        if (samePath && entry.offset != 0) {
            current.end = entry.end;
            continue;
        }
        // A path that would not fit with its terminator is dropped, not truncated.
        if (!startsElfImage(entry) || entry.pathLength >= sizeof(current.path)) {
            continue;
        }
        // The open span is emitted only when the next image starts, because until then later
        // mappings may still extend it. If emit returns false, the walk ends without the span just
        // found.
        if (open && !emit(static_cast<const ModuleSpan &>(current))) {
            return;
        }
        current.base = entry.start;
        current.end = entry.end;
        std::memcpy(current.path, entry.path, entry.pathLength);
        current.path[entry.pathLength] = '\0';
        current.pathLength = entry.pathLength;
        open = true;
    }
    if (open) {
        emit(static_cast<const ModuleSpan &>(current));
    }
}

}  // namespace

std::size_t ModuleListStreamWriter::readBuildId(std::uint64_t base, std::uint8_t (&id)[64])
{
    Elf64_Ehdr header;
    if (readOwnMemory(base, &header, sizeof(header)) != sizeof(header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return 0;
    }
    // Program headers are capped at 128, so a corrupt e_phnum cannot drive an unbounded number of
    // reads.
    const unsigned count = header.e_phnum < 128 ? header.e_phnum : 128;
    auto programHeader = [&](unsigned index, Elf64_Phdr &out) {
        return readOwnMemory(base + header.e_phoff + index * sizeof(Elf64_Phdr), &out,
                             sizeof(out)) == sizeof(out);
    };
    // `base` is where file offset 0 lies; the load bias follows from the segment holding it.
    std::uint64_t bias = 0;
    bool biasKnown = false;
    Elf64_Phdr phdr;
    for (unsigned i = 0; i < count && !biasKnown; ++i) {
        if (programHeader(i, phdr) && phdr.p_type == PT_LOAD) {
            // The bias comes from the first PT_LOAD segment. A non-PIE image whose first PT_LOAD
            // has p_vaddr 0x400000 and p_offset 0, mapped at base 0x400000, gives bias 0, so the
            // note addresses p_vaddr are used as they stand.
            bias = base - (phdr.p_vaddr - phdr.p_offset);
            biasKnown = true;
        }
    }
    if (!biasKnown) {
        return 0;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!programHeader(i, phdr) || phdr.p_type != PT_NOTE) {
            continue;
        }
        std::uint8_t notes[4096];
        // Only the first 4096 bytes of each note segment are read, so a build id lying beyond them
        // is not found.
        const std::size_t size = phdr.p_memsz < sizeof(notes) ? phdr.p_memsz : sizeof(notes);
        const std::size_t got = readOwnMemory(bias + phdr.p_vaddr, notes, size);
        for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= got;) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes + at, sizeof(note));
            const std::size_t nameAt = at + sizeof(note);
            // The name and the descriptor are each padded to a multiple of 4. With a 12-byte
            // header, namesz 4 and descsz 20, descAt is at+16 and next is at+36. A note running
            // past the bytes actually read ends this segment's walk.
            const std::size_t descAt = nameAt + ((note.n_namesz + 3) & ~3u);
            const std::size_t next = descAt + ((note.n_descsz + 3) & ~3u);
            if (next > got || descAt + note.n_descsz > got) {
                break;
            }
            // Only a note named exactly "GNU" with its terminator, and carrying a non-empty id of
            // at most 64 bytes, is taken. Other notes are stepped over.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(notes + nameAt, "GNU", 4) == 0 && note.n_descsz > 0 &&
                note.n_descsz <= sizeof(id)) {
                std::memcpy(id, notes + descAt, note.n_descsz);
                return note.n_descsz;
            }
            at = next;
        }
    }
    return 0;
}

bool ModuleListStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    ModuleSpan span;
    std::uint32_t counted = 0;
    // This pass only counts, so the whole array can be reserved before anything else is appended.
    forEachModule(m_mapsPath, span, [&](const ModuleSpan &) {
        ++counted;
        return true;
    });

    std::uint32_t listRva = 0;
    if (!file.reserve(sizeof(std::uint32_t) + counted * sizeof(Module), listRva)) {
        return false;
    }
    // Other threads may still map or unmap files: a second reading can find fewer modules.
    std::uint32_t written = 0;
    bool ok = true;
    forEachModule(m_mapsPath, span, [&](const ModuleSpan &module) {
        // The second walk can find more modules than were reserved. Stopping at counted keeps
        // records inside the reserved space.
        if (written == counted) {
            return false;
        }
        Module record;
        std::memset(&record, 0, sizeof(record));
        record.baseOfImage = module.base;
        const std::uint64_t size = module.end - module.base;
        // Spans above 4 GiB are clamped to UINT32_MAX, because the field is 32 bits.
        record.sizeOfImage = static_cast<std::uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
        ok = file.appendUtf8String(module.path, module.pathLength, record.moduleNameRva);
        struct
        {
            std::uint32_t signature;
            std::uint8_t id[64];
        } __attribute__((packed)) cv;
        cv.signature = kCvSignatureElfBuildId;
        const std::size_t idLength = readBuildId(module.base, cv.id);
        if (ok && idLength > 0) {
            ok = file.append(&cv, sizeof(cv.signature) + idLength, record.cvRecord);
        }
        // Record i goes at listRva + 4 + i * sizeof(Module). Once ok is false, nothing more is
        // written, and returning false ends the walk.
        ok = ok && file.writeAt(listRva + sizeof(std::uint32_t) + written * sizeof(Module), &record,
                                sizeof(record));
        ++written;
        return ok;
    });
    // The count word holds what was actually written, which can be less than counted. dataSize
    // covers only those records, so unused reserved space stays outside the stream.
    if (!ok || !file.writeAt(listRva, &written, sizeof(written))) {
        return false;
    }
    entry.streamType = kModuleListStream;
    entry.location = {static_cast<std::uint32_t>(sizeof(written) + written * sizeof(Module)),
                      listRva};
    return true;
}

}  // namespace minidump
