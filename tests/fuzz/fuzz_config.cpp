// The configuration reader on arbitrary KX_GRD10.CFG bytes, checked against
// a plain reading of the same bytes: DOS text (CRs dropped, a Ctrl-Z ends
// the file), three reads of at most 80, 9 and 9 characters up to a LF.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "tests/fuzz/fuzz_support.h"
#include "tool/config.h"
#include "toolkit/hostfiles.h"

namespace {

std::string g_file;

// One read of at most limit characters up to and including a LF; false at
// the end before any character.
bool take(const std::string& text, std::size_t& at, std::size_t limit, std::string& line) {
    line.clear();
    while (at < text.size() && line.size() < limit) {
        line += text[at++];
        if (line.back() == '\n') break;
    }
    return !line.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_file.empty()) {
        g_file = fuzz::scratch_dir("kx_fuzz_config") + "/KX_GRD10.CFG";
    }
    fuzz::write_all(g_file, data, size);

    std::string text;  // as a DOS text stream delivers it
    for (std::size_t i = 0; i < size && data[i] != 26; ++i)
        if (data[i] != '\r') text += static_cast<char>(data[i]);
    std::size_t at = 0;
    std::string path, old_text, new_text;
    const bool enough = take(text, at, 80, path) && take(text, at, 9, old_text) && take(text, at, 9, new_text);

    std::memset(SYSPATH, 0x7f, sizeof SYSPATH);
    dos::Stream* config = dos::fopen(("C:" + g_file).c_str(), "r");
    check(config != nullptr);
    const char* failure = read_config_from(config);
    dos::fclose(config);

    if (!enough) {
        check(failure != nullptr && std::strcmp(failure, "Not enough lines in KX_GRD10.CFG!\n") == 0);
        return 0;
    }
    // Text after a NUL in a line is not part of its C string.
    old_text = old_text.c_str();
    new_text = new_text.c_str();
    path = path.c_str();
    check(old_text == old_level_text && new_text == new_level_text);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    if (path.empty() || path.back() != '\\') path += '\\';
    if (path.size() > 80) {
        check(failure != nullptr && std::strcmp(failure, "System path in KX_GRD10.CFG is too long!\n") == 0);
        return 0;
    }
    check(failure == nullptr);
    check(std::memchr(SYSPATH, '\0', sizeof SYSPATH) != nullptr && path == SYSPATH);
    check(old_level == level_from_text(old_level_text) && new_level == level_from_text(new_level_text));
    return 0;
}
