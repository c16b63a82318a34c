// The board's directories, each found once and then held open: every later
// open and lookup of a path beneath one is made through its handle, so that
// a directory renamed, or a link swapped in above it, cannot move the board
// under a run; and no symbolic link beneath it is followed.
//
// A DOS name is found ignoring the case of a..z without reading the
// directory: its spellings are few (at most 2^11 for an 8.3 name), so each
// is asked for with fstatat on the handle, the exact one first, then in
// byte order, the first that exists winning. That is the answer a listing
// gives (the lowest spelling in byte order), at the same cost in a
// directory of ten files or of a hundred thousand. Only a name of more
// letters than that is looked for in a listing, kept while the directory's
// times stay the same; and a name of ten letters or more that is not there
// as spelled, in a directory small enough to be read in one listing, is
// looked for in one read then (a thousand probes or more against a few
// calls).

#include "platform/posix/internal.h"

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include <string>
#include <vector>

#ifndef RESOLVE_BENEATH
#define RESOLVE_BENEATH 0x08
#endif
#ifndef RESOLVE_NO_SYMLINKS
#define RESOLVE_NO_SYMLINKS 0x04
#endif

namespace kxboard::dos::posix {

namespace {

constexpr int kMostLettersProbed = 11;  // an 8.3 name's letters: 2^11 spellings at most
// A name of this many letters missing as spelled costs 2^10 probes or more:
// a directory whose listing is at most this many bytes is read instead.
constexpr int kLettersListedInASmallDirectory = 10;
constexpr off_t kSmallDirectoryBytes = 32 * 1024;

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper_of(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower_of(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Held {
    std::vector<std::string> names;  // the DOS directory's names, upper-cased, drive dropped
    bool absolute = false;
    std::string host;  // the system path it was found as
    int fd = -1;       // O_PATH | O_DIRECTORY; -1: it could not be held, for the reason below
    int dos_error = 0;
    long os_error = 0;
};

std::vector<Held>& held() {
    static std::vector<Held> dirs;
    return dirs;
}

// The names of a DOS path, its drive dropped; false for an empty path.
bool split(const char* p, std::vector<std::string>* names, bool* absolute) {
    if (p == nullptr || *p == '\0') return false;
    if (is_ascii_alpha(p[0]) && p[1] == ':') p += 2;
    *absolute = is_separator(*p);
    names->clear();
    while (*p != '\0') {
        while (is_separator(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        std::string name(start, static_cast<std::size_t>(p - start));
        for (char& c : name) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
        names->push_back(std::move(name));
    }
    return true;
}

bool is_dots(const std::string& name) { return name == "." || name == ".."; }

// The held directory whose names begin the path's, the longest such; its
// count of names in *used.
const Held* held_for(const std::vector<std::string>& names, bool absolute, std::size_t* used) {
    const Held* best = nullptr;
    for (const Held& h : held()) {
        if (h.absolute != absolute || h.names.size() > names.size()) continue;
        if (best != nullptr && h.names.size() <= best->names.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < h.names.size() && same; ++i) same = h.names[i] == names[i];
        if (same) best = &h;
    }
    if (best != nullptr) *used = best->names.size();
    return best;
}

int close_keeping_errno(int fd) {
    const int e = errno;
    sys_close(fd);
    errno = e;
    return -1;
}

enum class Spelling { found, missing, unknown, failed, large };

// ---------------------------------------------------------------- listings
// For a name of more letters than are probed: the directory's names, kept
// while the directory is the same one with the same modification and
// change times, to the nanosecond (a file made, removed or renamed there
// changes both). What a kept listing can miss is a spelling made since
// within one tick of a clock coarser than that; the spelling it gives is
// checked to exist still, and read afresh when gone.
constexpr std::size_t kListingRoom = 64 * 1024;  // bytes of names; a larger directory is read each time
constexpr int kListings = 4;

struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::vector<std::string> names;
    unsigned long used = 0;  // 0: empty
};
Listing g_listings[kListings];
unsigned long g_listing_uses = 0;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Listing* kept_listing(const struct stat& st) {
    for (Listing& l : g_listings)
        if (l.used != 0 && l.dev == st.st_dev && l.ino == st.st_ino && same_time(l.mtime, st.st_mtim) &&
            same_time(l.ctime, st.st_ctim)) {
            l.used = ++g_listing_uses;
            return &l;
        }
    return nullptr;
}

bool same_ignoring_case(const std::string& entry, const char* name, std::size_t n) {
    if (entry.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (fold(static_cast<unsigned char>(entry[i])) != fold(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Reads the directory open on dir_fd (which this call closes) into a
// listing, kept when it fits; nullptr with errno when it cannot be read.
const std::vector<std::string>* read_listing(int dir_fd, const struct stat& st, std::vector<std::string>* unkept) {
    DIR* d = sys_fdopendir(dir_fd);
    if (d == nullptr) return close_keeping_errno(dir_fd), nullptr;
    std::vector<std::string> names;
    std::size_t bytes = 0;
    while (const dirent* e = sys_readdir(d)) {
        names.emplace_back(e->d_name);
        bytes += names.back().size() + 1;
    }
    const int read_error = errno;
    sys_closedir(d);
    if (read_error != 0) {
        errno = read_error;
        return nullptr;
    }
    if (bytes > kListingRoom) {
        *unkept = std::move(names);
        return unkept;
    }
    Listing* slot = &g_listings[0];
    for (Listing& l : g_listings)
        if (l.used < slot->used) slot = &l;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    slot->mtime = st.st_mtim;
    slot->ctime = st.st_ctim;
    slot->names = std::move(names);
    slot->used = ++g_listing_uses;
    return &slot->names;
}

// Of the names equal to name[0..n) ignoring case in the directory parent
// (beneath dir), the lowest in byte order goes over name, if it still
// exists there. fresh: the directory is read now, never a kept listing
// trusted, and a directory of more than most_bytes is left unread (large).
Spelling listed(int dir, const std::string& parent, char* name, std::size_t n, bool fresh = false,
                off_t most_bytes = -1) {
    for (int pass = fresh ? 1 : 0; pass < 2; ++pass) {
        const int fd = open_beneath(dir, parent.c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0) return Spelling::failed;
        struct stat st;
        if (sys_fstat(fd, &st) != 0) return close_keeping_errno(fd), Spelling::failed;
        if (most_bytes >= 0 && st.st_size > most_bytes) {
            sys_close(fd);
            return Spelling::large;
        }
        std::vector<std::string> unkept;
        const std::vector<std::string>* names = nullptr;
        if (const Listing* l = pass == 0 ? kept_listing(st) : nullptr) {
            sys_close(fd);
            names = &l->names;
        } else {
            names = read_listing(fd, st, &unkept);
        }
        if (names == nullptr) return Spelling::failed;
        const std::string* best = nullptr;
        for (const std::string& entry : *names)
            if (same_ignoring_case(entry, name, n) && (best == nullptr || entry < *best)) best = &entry;
        if (best == nullptr) return Spelling::missing;
        const std::string spelled = (parent == "." ? std::string() : parent + "/") + *best;
        struct stat there;
        if (sys_fstatat(dir, spelled.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            std::memcpy(name, best->data(), n);
            return Spelling::found;
        }
        if (errno != ENOENT) return Spelling::failed;
    }
    return Spelling::missing;  // gone since even the fresh listing
}

// Finds the entry that rel's last name (n bytes at rel[at..]) names in dir,
// ignoring the case of a..z, and spells it so in rel. unknown: it could not
// be looked for (no search permission, say): the open that follows tells
// why. failed: errno says why.
Spelling spell(int dir, std::string& rel, std::size_t at, std::size_t n) {
    struct stat st;
    if (sys_fstatat(dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Spelling::found;
    if (errno == EACCES || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return Spelling::unknown;
    if (errno != ENOENT) return Spelling::failed;
    std::size_t letters[NAME_MAX];
    int count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (is_ascii_alpha(rel[at + i])) {
            if (count == kMostLettersProbed) {
                count = -1;
                break;
            }
            letters[count++] = at + i;
        }
    if (count == 0) return Spelling::missing;
    const std::string given = rel.substr(at, n);
    const std::string parent = at == 0 ? std::string(".") : rel.substr(0, at - 1);
    char name[NAME_MAX + 1];
    std::memcpy(name, given.data(), n);
    if (count < 0) {
        const Spelling s = listed(dir, parent, name, n);
        if (s == Spelling::found) rel.replace(at, n, name, n);
        return s;
    }
    // A name of many letters not there as spelled (a file looked for that
    // is rarely there, USERSIDX.NEW, say) is looked for in a listing read
    // now where the directory is small, the same answer for far fewer
    // calls; in a large one, or one that cannot be read (search rights
    // alone), its spellings are asked for as below.
    if (count >= kLettersListedInASmallDirectory) {
        const Spelling s = listed(dir, parent, name, n, true, kSmallDirectoryBytes);
        if (s == Spelling::found) rel.replace(at, n, name, n);
        if (s == Spelling::found || s == Spelling::missing) return s;
    }
    // Spelling k has letter j (counted from the left) in lower case when
    // bit count-1-j of k is set: counting k up lists them in byte order.
    const unsigned spellings = 1u << count;
    for (unsigned k = 0; k < spellings; ++k) {
        bool differs = false;
        for (int j = 0; j < count; ++j) {
            char& c = rel[letters[j]];
            const bool lower = ((k >> (count - 1 - j)) & 1u) != 0;
            c = lower ? lower_of(c) : upper_of(c);
            differs = differs || c != given[letters[j] - at];
        }
        if (!differs) continue;  // the exact spelling, asked for first
        if (sys_fstatat(dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Spelling::found;
        if (errno != ENOENT) {
            const int e = errno;
            rel.replace(at, n, given);
            errno = e;
            return Spelling::failed;
        }
    }
    rel.replace(at, n, given);
    return Spelling::missing;
}

}  // namespace

bool map_beneath(const char* dos_path, char* out, std::size_t out_size, bool lenient, bool* ok) {
    std::vector<std::string> names;
    bool absolute = false;
    if (held().empty() || !split(dos_path, &names, &absolute)) return false;
    std::size_t used = 0;
    const Held* h = held_for(names, absolute, &used);
    if (h == nullptr) return false;
    for (std::size_t i = used; i < names.size(); ++i)
        if (is_dots(names[i])) return false;  // the general walk makes sense of those
    if (h->fd < 0) {  // missing when it was held: missing for the whole run, whatever appears there since
        if (lenient) return false;  // named for a message as the general walk names it
        *ok = false;
        fail_again(h->dos_error, h->os_error);
        return true;
    }
    *ok = false;
    // The names as the caller spelled them: the lookup starts from those.
    std::vector<std::string> given;
    const char* p = dos_path;
    if (is_ascii_alpha(p[0]) && p[1] == ':') p += 2;
    while (*p != '\0') {
        while (is_separator(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        given.emplace_back(start, static_cast<std::size_t>(p - start));
    }
    std::string rel;
    for (std::size_t i = used; i < given.size(); ++i) {
        const bool last = i + 1 == given.size();
        if (!rel.empty()) rel += '/';
        const std::size_t at = rel.size();
        rel += given[i];
        if (given[i].size() > NAME_MAX) {
            fail(dos::ERR_FILE_NOT_FOUND);
            return true;
        }
        switch (spell(h->fd, rel, at, given[i].size())) {
        case Spelling::found:
        case Spelling::unknown:
            break;
        case Spelling::missing:
            if (!last && !lenient) {
                fail_errno(ENOENT);
                return true;
            }
            break;
        case Spelling::failed:
        case Spelling::large:  // spell() probes a large directory's spellings instead
            fail_errno(errno);
            return true;
        }
    }
    std::string whole = h->host;
    if (!rel.empty()) {
        if (whole.empty() || whole.back() != '/') whole += '/';
        whole += rel;
    }
    if (whole.size() + 1 > out_size) {
        fail(dos::ERR_FILE_NOT_FOUND);
        return true;
    }
    std::memcpy(out, whole.c_str(), whole.size() + 1);
    *ok = true;
    return true;
}

bool held_dir_of(const char* os_path, int* dir, const char** rest) {
    const Held* best = nullptr;
    for (const Held& h : held()) {
        if (h.fd < 0) continue;
        const std::size_t n = h.host.size();
        if (std::strncmp(os_path, h.host.c_str(), n) != 0) continue;
        const bool slash_ends = n > 0 && h.host[n - 1] == '/';
        if (!slash_ends && os_path[n] != '/' && os_path[n] != '\0') continue;
        if (best == nullptr || n > best->host.size()) best = &h;
    }
    if (best == nullptr) return false;
    const char* r = os_path + best->host.size();
    while (*r == '/') ++r;
    *dir = best->fd;
    *rest = *r == '\0' ? "." : r;
    return true;
}

int open_beneath(int dir, const char* rest, int flags, mode_t mode) {
    static bool no_openat2 = false;
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (!no_openat2) {
        const int fd = sys_open(dir, rest, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        if (fd >= 0 || errno != ENOSYS) return fd;
        no_openat2 = true;
    }
    // A name at a time, none of them a link, none of them . or ..
    int at = dir;
    const char* p = rest;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        const std::string name = slash == nullptr ? std::string(p) : std::string(p, static_cast<std::size_t>(slash - p));
        if ((name == ".." || name.empty()) || (name == "." && slash != nullptr)) {
            if (at != dir) sys_close(at);
            errno = EXDEV;
            return -1;
        }
        if (slash == nullptr) {
            const int fd = sys_open(at, name.c_str(), flags, mode, 0);
            if (at != dir) {
                const int e = errno;
                sys_close(at);
                errno = e;
            }
            return fd;
        }
        int next = sys_openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0 && errno == ENOTDIR) {
            struct stat st;
            if (sys_fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
            else errno = ENOTDIR;
        }
        if (at != dir) {
            const int e = errno;
            sys_close(at);
            errno = e;
        }
        if (next < 0) return -1;
        at = next;
        p = slash + 1;
    }
}

int parent_beneath(int dir, const char* rest, const char** last) {
    const char* slash = std::strrchr(rest, '/');
    if (slash == nullptr) {
        *last = rest;
        return open_beneath(dir, ".", O_PATH | O_DIRECTORY, 0);
    }
    *last = slash + 1;
    const std::string parent(rest, static_cast<std::size_t>(slash - rest));
    return open_beneath(dir, parent.c_str(), O_PATH | O_DIRECTORY, 0);
}

int held_handle(const char* dos_dir) {
    if (dos_dir == nullptr) return -1;
    std::vector<std::string> names;
    bool absolute = false;
    if (!split(dos_dir, &names, &absolute)) return -1;
    for (const Held& h : held())
        if (h.absolute == absolute && h.names == names) return h.fd;
    return -1;  // also for one that could not be held
}

}  // namespace kxboard::dos::posix

namespace kxboard::dos {

using namespace kxboard::dos::posix;

int hold_directory(const char* dos_dir) {
    std::vector<std::string> names;
    bool absolute = false;
    if (!split(dos_dir, &names, &absolute)) {
        fail(ERR_FILE_NOT_FOUND);
        return -1;
    }
    for (const Held& h : held())
        if (h.absolute == absolute && h.names == names) {
            if (h.fd >= 0) return 0;
            fail_again(h.dos_error, h.os_error);
            return -1;
        }
    Held h;
    h.names = std::move(names);
    h.absolute = absolute;
    char host[os::kPathBuffer];
    int fd = -1;
    if (os::map_path(dos_dir, host, os::kPathRoom)) {
        // Below a directory held already, none of the path may be a link;
        // the board's own path, up to its system directory, is taken as it
        // leads.
        int dir = -1;
        const char* rest = nullptr;
        fd = held_dir_of(host, &dir, &rest) ? open_beneath(dir, rest, O_PATH | O_DIRECTORY, 0)
                                            : sys_openat(AT_FDCWD, host, O_PATH | O_DIRECTORY);
        if (fd < 0) fail_errno(errno);
        std::size_t length = std::strlen(host);
        while (length > 1 && host[length - 1] == '/') host[--length] = '\0';
        h.host = host;
    }
    if (fd < 0) {
        // Kept as it was found: a directory that appears (or a link that
        // is swapped in) later does not make the board's files be opened
        // by their paths.
        h.dos_error = last_error() != 0 ? last_error() : ERR_FILE_NOT_FOUND;
        h.os_error = last_os_error();
        held().push_back(std::move(h));
        return -1;
    }
    h.fd = fd;
    held().push_back(std::move(h));
    return 0;
}

void release_directories() {
    for (Held& h : held())
        if (h.fd >= 0) sys_close(h.fd);
    held().clear();
}

}  // namespace kxboard::dos
