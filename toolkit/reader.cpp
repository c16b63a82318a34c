#include <kxboard/toolkit/reader.h>

#include <cstring>

#include <kxboard/toolkit/locked_io.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

READER_SLOT reader_slots[kReaderSlots] = {};

namespace {

constexpr unsigned char kLF = 10, kCR = 13, kCtrlZ = 26;

// Reads the next block into the start of buffer; left must be 0. False at
// the end of the file, or when the block cannot be read: then the stream is
// put back at position, so that the next try reads the same block.
bool fill(TEXTREADER* r) {
    if (r->position >= r->length) return false;
    const std::int32_t rest = r->length - r->position;
    const auto block = static_cast<std::uint16_t>(rest < kReaderBlock ? rest : kReaderBlock);
    if (locked_read(r->buffer, block, 1, r->stream) != 1) {
        r->left = 0;
        dos::fseek(r->stream, r->position, dos::FROM_START);
        return false;
    }
    r->next = r->buffer;
    r->left = static_cast<std::int16_t>(block);
    r->position += block;
    return true;
}

void consume(TEXTREADER* r, std::int32_t n) {
    r->next += n;
    r->left = static_cast<std::int16_t>(r->left - n);
}

// After a CR has been taken: looks past the rest of its run. A run followed
// directly by a LF is consumed with the LF and gives LF; otherwise the CR
// is delivered as it is and the rest of the run waits, carried.
std::int16_t after_cr(TEXTREADER* r) {
    for (;;) {
        std::int32_t crs = 0;
        while (crs < r->left && r->next[crs] == kCR) ++crs;
        if (crs < r->left) {
            if (r->next[crs] == kLF) {
                consume(r, crs + 1);
                r->carried_crs = 0;
                return kLF;
            }
            consume(r, crs);  // another byte or a Ctrl-Z follows: these are CRs
            r->carried_crs += crs;
            return kCR;
        }
        // The run reaches the end of the buffer: carry it and read on.
        consume(r, crs);
        r->carried_crs += crs;
        if (!fill(r)) return kCR;  // the end of the file, or no block for now
    }
}

// Whether the carried CRs are known to stay CRs: something other than a
// LF follows them in the buffer, or the file ends after them.
bool carried_run_ends(const TEXTREADER* r) { return r->left > 0 || r->position >= r->length; }

}  // namespace

TEXTREADER* reader_open(const char* path) {
    READER_SLOT* slot = nullptr;
    for (auto& s : reader_slots)
        if (s.in_use == 0) {
            slot = &s;
            break;
        }
    if (slot == nullptr) return nullptr;
    auto* r = static_cast<TEXTREADER*>(dos::malloc(sizeof(TEXTREADER)));
    if (r == nullptr) return nullptr;
    r->stream = shared_open(path, "rb", dos::SH_DENYNO);
    if (r->stream == nullptr) {
        dos::free(r);
        return nullptr;
    }
    r->buffer = static_cast<unsigned char*>(dos::malloc(kReaderBuffer));
    r->length = file_length(r->stream);
    // A file that cannot be measured is not an empty one: its reader would
    // deliver an end of text that the file does not have.
    if (r->buffer == nullptr || r->length < 0) {
        dos::free(r->buffer);
        dos::fclose(r->stream);
        dos::free(r);
        return nullptr;
    }
    r->next = r->buffer;
    r->left = 0;
    r->position = 0;
    r->carried_crs = 0;
    slot->in_use = 1;
    slot->reader = r;
    return r;
}

std::int16_t reader_getc(TEXTREADER* r) {
    if (r->carried_crs > 0) {
        --r->carried_crs;
        return carried_run_ends(r) ? kCR : after_cr(r);
    }
    if (r->left == 0 && !fill(r)) return -1;
    const unsigned char c = *r->next;
    if (c == kCtrlZ) {  // the end of the text, for good
        r->left = 0;
        r->position = r->length;
        return -1;
    }
    consume(r, 1);
    return c == kCR ? after_cr(r) : c;
}

char* reader_gets(char* buf, int count, TEXTREADER* r) {
    if (count < 1) return nullptr;
    const auto room = static_cast<std::size_t>(count - 1);
    std::size_t stored = 0;
    while (stored < room) {
        if (r->carried_crs == 0 && r->left > 0) {
            // The common path: the run up to the next special byte in one copy.
            const std::size_t want = room - stored;
            const std::size_t n = want < static_cast<std::size_t>(r->left) ? want : static_cast<std::size_t>(r->left);
            const std::size_t plain = dos::find_line_break(r->next, n);
            std::memcpy(buf + stored, r->next, plain);
            stored += plain;
            consume(r, static_cast<std::int32_t>(plain));
            if (plain == n) continue;
            if (r->next[0] == kLF || (r->next[0] == kCR && r->left >= 2 && r->next[1] == kLF)) {
                consume(r, r->next[0] == kLF ? 1 : 2);
                buf[stored++] = static_cast<char>(kLF);
                break;
            }
        }
        const std::int16_t c = reader_getc(r);
        if (c < 0) {
            if (stored == 0) return nullptr;
            break;
        }
        buf[stored++] = static_cast<char>(c);
        if (c == kLF) break;
    }
    buf[stored] = '\0';
    return buf;
}

namespace {

void release(TEXTREADER* r) {
    dos::fclose(r->stream);
    dos::free(r->buffer);
    dos::free(r);
}

}  // namespace

void reader_close(TEXTREADER* reader) {
    for (auto& slot : reader_slots)
        if (slot.in_use == 1 && slot.reader == reader) {
            slot.in_use = 0;
            break;
        }
    release(reader);
}

void reader_close_all() {
    for (auto& slot : reader_slots)
        if (slot.in_use == 1) {
            slot.in_use = 0;
            release(slot.reader);
        }
}

}  // namespace kxboard
