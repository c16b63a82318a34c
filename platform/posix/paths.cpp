// DOS paths on a POSIX file system: drive letters dropped, backslashes
// and slashes as separators, each name found ignoring the case of a..z.

#include "platform/posix/internal.h"

#include <cstring>
#include <string>

namespace kxboard::dos::posix {

namespace {

// ================================================================ paths

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool same_ignoring_case(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// ================================================================ listings
// The names of the directories scanned last, for names of more letters
// than an 8.3 name has (the others have their spellings asked for, below),
// so that a start-up opening several such names in one directory reads it
// once. A listing answers only with a name
// that still exists (checked with lstat); a name it lacks, or one gone
// since, makes the directory be read again, so a file a peer created or
// renamed since is found. What a listing may miss until it is read again:
// a second spelling of a name, created since, that would sort lower.

constexpr int kListings = 16;  // more than a path's depth: a walk must not push out its own listings
constexpr std::size_t kListingRoom = 64 * 1024;  // bytes of names; a larger directory is not kept

struct Listing {
    char* dir = nullptr;    // the directory's path, as the mapping spelled it
    char* names = nullptr;  // its entries, each ending in '\0'
    std::size_t size = 0;
    unsigned long used = 0;  // for replacing the one least recently used
};

Listing g_listings[kListings];
unsigned long g_uses = 0;

Listing* listing_of(const char* dir) {
    for (Listing& l : g_listings)
        if (l.dir != nullptr && std::strcmp(l.dir, dir) == 0) return &l;
    return nullptr;
}

void forget(Listing* l) {
    std::free(l->dir);
    std::free(l->names);
    *l = Listing{};
}

// Of names equal to name[0..n) ignoring case, the lowest in byte order goes
// into best. Names of another length are passed over.
void consider(const char* entry, std::size_t length, const char* name, std::size_t n, char* best, bool* found) {
    if (length != n || !same_ignoring_case(entry, name, n)) return;
    if (!*found || std::memcmp(entry, best, n) < 0) {
        std::memcpy(best, entry, n);
        *found = true;
    }
}

// Reads the directory, keeping its names in a listing when there is room,
// and finds name[0..n) in it as consider() does.
bool scan(const char* dir, const char* name, std::size_t n, char* best) {
    if (Listing* old = listing_of(dir)) forget(old);
    DIR* d = sys_opendir(dir);
    if (d == nullptr) return false;
    char* names = static_cast<char*>(std::malloc(kListingRoom));
    std::size_t size = 0;
    bool found = false;
    while (const dirent* e = sys_readdir(d)) {
        const std::size_t length = std::strlen(e->d_name);
        consider(e->d_name, length, name, n, best, &found);
        if (names == nullptr) continue;
        if (size + length + 1 > kListingRoom) {
            std::free(names);
            names = nullptr;
            continue;
        }
        std::memcpy(names + size, e->d_name, length + 1);
        size += length + 1;
    }
    if (errno != 0) {  // a read that failed: what was listed may not be all
        std::free(names);
        names = nullptr;
    }
    sys_closedir(d);
    if (names != nullptr) {
        if (char* fitted = static_cast<char*>(std::realloc(names, size > 0 ? size : 1))) names = fitted;
    }
    char* kept_dir = names != nullptr ? ::strdup(dir) : nullptr;
    if (kept_dir == nullptr) {
        std::free(names);
        return found;
    }
    Listing* slot = &g_listings[0];
    for (Listing& l : g_listings)
        if (l.used < slot->used) slot = &l;
    forget(slot);
    slot->dir = kept_dir;
    slot->names = names;
    slot->size = size;
    slot->used = ++g_uses;
    return found;
}

// A DOS name has few case spellings (at most 2^11 for an 8.3 name's
// letters): each is asked for with lstat of the path, in byte order, the
// first that exists winning. That is the answer a listing gives (the
// lowest spelling in byte order) without reading the directory, at the
// same cost among ten entries or a hundred thousand. The spelling given
// was asked for by the caller. not_probed: a name of more letters, one of
// ten letters or more in a directory small enough to be read in one
// listing for fewer calls, or a probe that failed other than as missing
// (the listing then answers as it always has).
constexpr int kMostLettersProbed = 11;
constexpr int kLettersListedInASmallDirectory = 10;
constexpr off_t kSmallDirectoryBytes = 32 * 1024;

enum class Probed { found, missing, not_probed };

char upper_of(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower_of(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Probed probe_spellings(const char* dir, const char* path, char* name, std::size_t n) {
    std::size_t letters[NAME_MAX];
    int count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (is_ascii_alpha(name[i])) {
            if (count == kMostLettersProbed) return Probed::not_probed;
            letters[count++] = i;
        }
    if (count == 0) return Probed::missing;
    struct stat st;
    if (count >= kLettersListedInASmallDirectory &&
        (sys_stat(dir, &st) != 0 || st.st_size <= kSmallDirectoryBytes))
        return Probed::not_probed;
    char given[NAME_MAX + 1];
    std::memcpy(given, name, n);
    // Spelling k has letter j (counted from the left) in lower case when
    // bit count-1-j of k is set: counting k up lists them in byte order.
    const unsigned spellings = 1u << count;
    for (unsigned k = 0; k < spellings; ++k) {
        bool differs = false;
        for (int j = 0; j < count; ++j) {
            char& c = name[letters[j]];
            c = ((k >> (count - 1 - j)) & 1u) != 0 ? lower_of(c) : upper_of(c);
            differs = differs || c != given[letters[j]];
        }
        if (!differs) continue;
        if (sys_lstat(path, &st) == 0) return Probed::found;
        if (errno != ENOENT) {
            std::memcpy(name, given, n);
            return Probed::not_probed;
        }
    }
    std::memcpy(name, given, n);
    return Probed::missing;
}

// Looks in directory dir for an entry equal to name[0..n) ignoring the case
// of a..z, as a FAT volume would match it. On a hit the entry's spelling is
// copied over name (same length), where path (the mapping so far, name
// last) names it. Of several candidates the lowest in byte order wins, so
// the answer does not depend on directory order.
bool find_ignoring_case(const char* dir, const char* path, char* name, std::size_t n) {
    char best[NAME_MAX + 1];
    char given[NAME_MAX + 1];
    if (n > NAME_MAX) return false;
    std::memcpy(given, name, n);
    switch (probe_spellings(dir, path, name, n)) {
    case Probed::found: return true;
    case Probed::missing: return false;
    case Probed::not_probed: break;
    }
    if (Listing* l = listing_of(dir)) {
        l->used = ++g_uses;
        bool found = false;
        for (std::size_t at = 0; at < l->size;) {
            const std::size_t length = std::strlen(l->names + at);
            consider(l->names + at, length, name, n, best, &found);
            at += length + 1;
        }
        if (found) {
            std::memcpy(name, best, n);
            struct stat st;
            if (sys_lstat(path, &st) == 0) return true;
            std::memcpy(name, given, n);  // gone since the listing was taken
        }
    }
    if (!scan(dir, given, n, best)) return false;
    std::memcpy(name, best, n);
    return true;
}

// ================================================================ directories
// The host directories that absolute DOS directories were last found as,
// so that the files a start-up opens in one board directory cost a lookup
// each, not a walk of the whole path. An entry answers for a file only
// while its host directory is still there: a name found there is taken at
// once; a name missing there is looked for in that directory alone, once
// it is seen to exist; a directory gone (renamed, say) makes the path be
// walked again. What an entry may miss: a second spelling of one of the
// directories, created since, that would sort lower.

constexpr int kResolvedDirs = 4;

struct ResolvedDir {
    std::string dos;   // the DOS directory as given, drive dropped, its last separator kept
    std::string host;  // the host directory it was found as
    unsigned long used = 0;
};

ResolvedDir g_dirs[kResolvedDirs];
unsigned long g_dir_uses = 0;

// Where the last component of an absolute DOS path starts, or nullptr for a
// path that is not absolute, ends in a separator or names . or ..
const char* last_name_of(const char* p) {
    if (!is_separator(*p)) return nullptr;
    const char* name = p;
    for (const char* c = p; *c != '\0'; ++c)
        if (is_separator(*c)) name = c + 1;
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return nullptr;
    return name;
}

ResolvedDir* resolved_dir(const char* dos, std::size_t n) {
    for (ResolvedDir& d : g_dirs)
        if (d.used != 0 && d.dos.size() == n && std::memcmp(d.dos.data(), dos, n) == 0) return &d;
    return nullptr;
}

void remember_dir(const char* dos, std::size_t n, const char* host, std::size_t host_len) {
    ResolvedDir* slot = resolved_dir(dos, n);
    if (slot == nullptr) {
        slot = &g_dirs[0];
        for (ResolvedDir& d : g_dirs)
            if (d.used < slot->used) slot = &d;
    }
    slot->dos.assign(dos, n);
    slot->host.assign(host, host_len);
    slot->used = ++g_dir_uses;
}

// The path mapped through a remembered directory; false when there is
// none for it, or the answer needs the whole walk.
bool map_in_resolved_dir(const char* p, const char* name, char* out, std::size_t out_size) {
    ResolvedDir* d = resolved_dir(p, static_cast<std::size_t>(name - p));
    if (d == nullptr) return false;
    const std::size_t n = std::strlen(name);
    const bool need_slash = d->host.back() != '/';
    const std::size_t dir_len = d->host.size();
    if (dir_len + (need_slash ? 1 : 0) + n + 1 > out_size) return false;
    std::memcpy(out, d->host.data(), dir_len);
    std::size_t len = dir_len;
    if (need_slash) out[len++] = '/';
    std::memcpy(out + len, name, n + 1);
    d->used = ++g_dir_uses;
    struct stat st;
    if (sys_lstat(out, &st) == 0) return true;
    if (errno != ENOENT) return false;
    if (sys_lstat(d->host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        d->used = 0;  // gone: walk again
        return false;
    }
    find_ignoring_case(d->host.c_str(), out, out + len, n);  // a missing name keeps its spelling
    return true;
}

// A path too long for the output counts as one that names nothing. A
// lenient mapping keeps a missing directory as spelled and goes on.
bool map_path(const char* dos_path, char* out, std::size_t out_size, bool lenient) {
    if (dos_path == nullptr || out == nullptr || out_size < 2) {
        fail(dos::ERR_FILE_NOT_FOUND);
        return false;
    }
    // An empty path names no file (it would otherwise be the current directory).
    if (dos_path[0] == '\0') {
        fail(dos::ERR_FILE_NOT_FOUND);
        return false;
    }
    bool mapped = false;
    if (map_beneath(dos_path, out, out_size, lenient, &mapped)) return mapped;
    const char* p = dos_path;
    if (is_ascii_alpha(p[0]) && p[1] == ':') p += 2;
    const char* const start_of_path = p;
    const char* last_name = lenient ? nullptr : last_name_of(p);
    if (last_name != nullptr && map_in_resolved_dir(p, last_name, out, out_size)) return true;
    bool dirs_found = true;        // every directory of the path was found
    std::size_t last_dir_len = 0;  // the host directory of the last component
    std::size_t len = 0;
    if (is_separator(*p)) out[len++] = '/';
    out[len] = '\0';

    while (*p != '\0') {
        while (is_separator(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        const std::size_t n = static_cast<std::size_t>(p - start);
        const char* rest = p;
        while (is_separator(*rest)) ++rest;
        const bool last = *rest == '\0';

        const std::size_t dir_len = len;
        last_dir_len = dir_len;
        const bool need_slash = len > 0 && out[len - 1] != '/';
        if (len + (need_slash ? 1 : 0) + n + 1 > out_size) {
            fail(dos::ERR_FILE_NOT_FOUND);
            return false;
        }
        if (need_slash) out[len++] = '/';
        char* name = out + len;
        std::memcpy(name, start, n);
        len += n;
        out[len] = '\0';

        const bool dots = (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.');
        if (dots) continue;
        struct stat st;
        if (sys_lstat(out, &st) == 0) continue;  // exact name
        if (errno == ENOTDIR) {
            if (lenient) continue;
            fail_errno(ENOTDIR);
            return false;
        }
        if (errno != ENOENT) {  // e.g. no search permission: the open reports it
            dirs_found = dirs_found && last;
            continue;
        }

        char dir[PATH_MAX];
        if (dir_len == 0) {
            std::strcpy(dir, ".");
        } else {
            std::memcpy(dir, out, dir_len);
            dir[dir_len] = '\0';
        }
        if (!find_ignoring_case(dir, out, name, n) && !last) {
            if (!lenient) {
                fail_errno(ENOENT);
                return false;
            }
            dirs_found = false;
        }
    }
    if (len == 0) std::strcpy(out, ".");
    if (last_name != nullptr && dirs_found && last_dir_len > 0)
        remember_dir(start_of_path, static_cast<std::size_t>(last_name - start_of_path), out, last_dir_len);
    return true;
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos::os {

static_assert(PATH_MAX <= kPathBuffer, "the common code's path buffer holds every system path");
const std::size_t kPathRoom = PATH_MAX;

bool map_path(const char* dos_path, char* out, std::size_t out_size) {
    return posix::map_path(dos_path, out, out_size, false);
}

}  // namespace kxboard::dos::os

namespace kxboard::dos {

using namespace kxboard::dos::posix;

// ================================================================ paths

bool dos_path_of(const char* os_path, char* out, std::size_t out_size) {
    const int n = std::snprintf(out, out_size, "C:%s", os_path);
    if (n < 0 || static_cast<std::size_t>(n) >= out_size) return false;
    for (char* p = out; *p != '\0'; ++p)
        if (*p == '/') *p = '\\';
    return true;
}

bool os_path(const char* dos_path, char* out, std::size_t out_size) {
    return map_path(dos_path, out, out_size, false);
}

// Relative to the current directory, it is made whole.
bool os_name(const char* dos_path, char* out, std::size_t out_size) {
    if (!map_path(dos_path, out, out_size, true)) return false;
    if (out[0] == '/') return true;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return true;
    const char* rest = std::strcmp(out, ".") == 0 ? "" : out;
    std::string whole = std::string(cwd) + (rest[0] != '\0' && std::strcmp(cwd, "/") != 0 ? "/" : "") + rest;
    if (whole.size() >= out_size) return false;
    std::memcpy(out, whole.c_str(), whole.size() + 1);
    return true;
}

int access(const char* path, int mode) {
    char os_path[PATH_MAX];
    if (!map_path(path, os_path, sizeof os_path, false)) return -1;
    int amode = F_OK;
    if (mode & 2) amode |= W_OK;
    if (mode & 4) amode |= R_OK;
    // Beneath a held directory the name is asked of the handle, as the
    // opens find it: the rights on the directories above it do not count.
    int dir = -1;
    const char* rest = nullptr;
    // The held directory itself is asked of by its path, as before.
    if (held_dir_of(os_path, &dir, &rest) && *rest != '\0' && std::strcmp(rest, ".") != 0) {
        const char* last = nullptr;
        const int parent = parent_beneath(dir, rest, &last);
        if (parent < 0) {
            fail_errno(errno);
            return -1;
        }
        const int asked = sys_faccessat(parent, last, amode, 0);
        const int e = errno;
        sys_close(parent);
        if (asked == 0) return 0;
        fail_errno(e);
        return -1;
    }
    if (sys_access(os_path, amode) == 0) return 0;
    fail_errno(errno);
    return -1;
}

// ================================================================ file identity
// Added for the file copy. Two names lead to one file when stat() of the
// path, which follows links, finds the device and inode of the handle.

int same_file(int handle, const char* path) {
    struct stat open_file;
    if (sys_fstat(handle, &open_file) != 0) {
        fail_errno(errno);
        return -1;
    }
    char os_path[PATH_MAX];
    if (!map_path(path, os_path, sizeof os_path, false)) return last_error() == ERR_FILE_NOT_FOUND ? 0 : -1;
    struct stat named;
    if (sys_stat(os_path, &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        fail_errno(errno);
        return -1;
    }
    return (named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino) ? 1 : 0;
}

}  // namespace kxboard::dos
