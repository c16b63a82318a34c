#include <kxboard/board/whoson.h>

#include <algorithm>
#include <cstring>

namespace kxboard {

namespace {

int slot(const le_uint16& index) { return index.get() % kWhosonRing; }

int unread(const WHOSONDATA& r) { return (slot(r.put_index) - slot(r.take_index) + kWhosonRing) % kWhosonRing; }

constexpr int kMostUnread = kWhosonRing - 1;

// Runs change on the node's record under one lock from the read to the
// write-back. True when change returned true and the record was written
// back; a file that is not open is reported, and nothing changes.
template <typename Change>
bool change_queue(WHOSON_DAT& file, std::int16_t node, Change change) {
    return file.update(node, change);
}

// Stores what fits of bytes[0, count) from put_index on, in at most two
// runs (before and after the wrap), and prepares the record for writing.
int put(WHOSONDATA& r, const char* bytes, std::size_t count) {
    const int stored = static_cast<int>(std::min<std::size_t>(count, kMostUnread - unread(r)));
    int at = slot(r.put_index);
    for (int done = 0; done < stored;) {
        const int run = std::min(stored - done, kWhosonRing - at);
        std::memcpy(r.ring + at, bytes + done, static_cast<std::size_t>(run));
        done += run;
        at = (at + run) % kWhosonRing;
    }
    r.put_index = static_cast<std::uint16_t>(at);
    prepare_whoson_record(r);
    return stored;
}

int put_and_write(WHOSON_DAT& file, std::int16_t node, const char* bytes, std::size_t count) {
    int stored = 0;
    const bool written = change_queue(file, node, [&](WHOSONDATA& r) {
        stored = put(r, bytes, count);
        return true;
    });
    return written ? stored : 0;
}

}  // namespace

std::int16_t whoson_has_data(WHOSON_DAT& file, std::int16_t node) {
    if (!file.read(node)) return 0;
    return unread(file.record) > 0 ? 1 : 0;
}

int whoson_gets(WHOSON_DAT& file, std::int16_t node, char* buffer, int size) {
    if (size < 1) return 0;
    buffer[0] = '\0';
    int taken = 0;
    bool read = false;
    const bool written = change_queue(file, node, [&](WHOSONDATA& r) {
        read = true;
        const int most = std::min(unread(r), size - 1);
        int at = slot(r.take_index);
        while (taken < most) {
            const char c = static_cast<char>(r.ring[at]);
            buffer[taken++] = c;
            at = (at + 1) % kWhosonRing;
            if (c == '\n') break;
        }
        if (taken == 0) return false;  // empty: nothing is written back
        r.take_index = static_cast<std::uint16_t>(at);
        prepare_whoson_record(r);
        return true;
    });
    if (!written) {
        buffer[0] = '\0';
        return read && taken == 0 ? 0 : -1;  // an empty queue, or a failure that was reported
    }
    buffer[taken] = '\0';
    return taken;
}

int whoson_getc(WHOSON_DAT& file, std::int16_t node) {
    int taken = -1;
    const bool written = change_queue(file, node, [&taken](WHOSONDATA& r) {
        if (unread(r) == 0) return false;
        const int at = slot(r.take_index);
        taken = r.ring[at];
        r.take_index = static_cast<std::uint16_t>((at + 1) % kWhosonRing);
        prepare_whoson_record(r);
        return true;
    });
    return written ? taken : -1;
}

int whoson_putc(WHOSON_DAT& file, std::int16_t node, std::int16_t c) {
    const char byte = static_cast<char>(c & 0xFF);
    return put_and_write(file, node, &byte, 1);
}

int whoson_puts(WHOSON_DAT& file, std::int16_t node, const char* text) {
    return put_and_write(file, node, text, std::strlen(text));
}

}  // namespace kxboard
