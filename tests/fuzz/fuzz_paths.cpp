// The DOS path mapping on arbitrary path strings over a small fixture tree
// whose names differ in letter case, with output buffers of every size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kxboard/platform/dos.h>
#include "tests/fuzz/fuzz_support.h"

using namespace kxboard;

namespace {

std::string g_root;

void make(const std::string& path, bool dir) {
    if (dir) {
        ::mkdir(path.c_str(), 0755);
    } else if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fclose(f);
    }
}

// /tmp/kx_fuzz_paths.<pid>/{BBS/{MWORK/{USERS.DAT,users.dat,Users.Dat},SYSDAT1.DAT,Node1/},bbs/,link -> BBS}
void build_tree() {
    g_root = fuzz::scratch_dir("kx_fuzz_paths");
    make(g_root + "/BBS", true);
    make(g_root + "/bbs", true);
    make(g_root + "/BBS/MWORK", true);
    make(g_root + "/BBS/Node1", true);
    make(g_root + "/BBS/MWORK/USERS.DAT", false);
    make(g_root + "/BBS/MWORK/users.dat", false);
    make(g_root + "/BBS/MWORK/Users.Dat", false);
    make(g_root + "/BBS/SYSDAT1.DAT", false);
    if (::symlink((g_root + "/BBS").c_str(), (g_root + "/link").c_str()) != 0) std::abort();
    if (::chdir(g_root.c_str()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_root.empty()) build_tree();
    if (size == 0) return 0;
    // The first byte picks the output size; the rest is the DOS path.
    const std::size_t out_size = data[0];
    const std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    if (path.find('\0') != std::string::npos) return 0;

    char* out = static_cast<char*>(std::malloc(out_size + 1));
    if (out == nullptr) return 0;
    out[out_size] = '\x7f';  // a guard the mapping must never reach
    const bool mapped = dos::os_path(path.c_str(), out, out_size);
    if (out[out_size] != '\x7f') std::abort();
    if (mapped) {
        if (std::memchr(out, '\0', out_size) == nullptr) std::abort();  // NUL within the buffer
        // The same path maps the same way again.
        char again[4096];
        if (!dos::os_path(path.c_str(), again, sizeof again) || std::strcmp(out, again) != 0) std::abort();
        // Nothing outside the mapping's own result: no backslash survives.
        if (std::strchr(out, '\\') != nullptr) std::abort();
    }
    std::free(out);
    return 0;
}
