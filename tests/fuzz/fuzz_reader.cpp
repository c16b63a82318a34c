// The text reader on arbitrary file bytes and line buffer sizes, checked
// against a plain reading of the same bytes by the rules: a Ctrl-Z ends
// the text, a run of CRs directly before a LF is delivered as that LF, any
// other CR as itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include <kxboard/toolkit/reader.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

std::string g_file;

std::string reference(const std::uint8_t* p, std::size_t n) {
    std::size_t end = 0;
    while (end < n && p[end] != 26) ++end;
    std::string out;
    for (std::size_t i = 0; i < end;) {
        if (p[i] != '\r') {
            out += static_cast<char>(p[i++]);
            continue;
        }
        std::size_t run = i;
        while (run < end && p[run] == '\r') ++run;
        if (run < end && p[run] == '\n') {
            out += '\n';
            i = run + 1;
        } else {
            out += '\r';
            ++i;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (g_file.empty()) {
        g_file = fuzz::scratch_dir("kx_fuzz_reader") + "/TEXT.TXT";
        detect_share();
    }
    // The first byte picks the buffer size of reader_gets (2 to 257).
    const int count = 2 + data[0];
    const std::uint8_t* text = data + 1;
    const std::size_t length = size - 1;
    fuzz::write_all(g_file, text, length);

    const std::string want = reference(text, length);

    // Character by character: exactly the reference's bytes.
    TEXTREADER* reader = reader_open(("C:" + g_file).c_str());
    check(reader != nullptr);
    std::string got;
    for (int c = reader_getc(reader); c != -1; c = reader_getc(reader)) got += static_cast<char>(c);
    check(reader->position == reader->length);  // the whole file was read
    check(reader_getc(reader) == -1);           // the end is final
    reader_close(reader);
    check(got == want);

    // Line by line: each piece is the next count - 1 characters or fewer,
    // up to and including a LF, then a NUL.
    reader = reader_open(("C:" + g_file).c_str());
    check(reader != nullptr);
    std::string line(static_cast<std::size_t>(count), '\x7f');
    std::size_t at = 0;
    while (reader_gets(line.data(), count, reader) != nullptr) {
        std::size_t n = 0;
        while (n < static_cast<std::size_t>(count - 1) && at + n < want.size()) {
            if (want[at + n++] == '\n') break;
        }
        check(n > 0 && line.compare(0, n, want, at, n) == 0 && line[n] == '\0');
        at += n;
    }
    check(at == want.size());
    reader_close(reader);
    return 0;
}
