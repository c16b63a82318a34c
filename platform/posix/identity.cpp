// A privileged run over a board: whose board it is, judged from the
// directories held open (never from their paths again), and the switch to
// that account's user, group and supplementary groups, taken for good.

#include "platform/posix/internal.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kxboard::dos::posix {

namespace {

// "bbs (uid 1000)", or "uid 1234" for a number without an account.
std::string account_words(uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    // The entry may sit in storage that the next lookup reuses, so the name is copied into the
    // returned string at once.
    if (pw == nullptr) return "uid " + std::to_string(uid);
    return std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
}

std::string group_words(gid_t gid) {
    const struct group* gr = ::getgrgid(gid);
    if (gr == nullptr) return "gid " + std::to_string(gid);
    return std::string(gr->gr_name);
}

std::string mode_words(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Cuts the text to fit and ends it with a null: a 16-byte buffer keeps 15 characters. False means
// cut, or no room at all, and then out is untouched.
bool put(const std::string& text, char* out, std::size_t out_size) {
    if (out_size == 0) return false;
    const std::size_t n = text.size() < out_size - 1 ? text.size() : out_size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n == text.size();
}

// The error number comes in by value, read before the string work here can change errno.
int failed_step(const char* step, int e, char* why, std::size_t why_size) {
    put(std::string(step) + ": " + std::strerror(e), why, why_size);
    return -1;
}

// The path the system knows the open directory by, for messages; the path
// it was held by where the system does not tell.
std::string real_path_of(int fd, const std::string& fallback) {
    char link[64], target[os::kPathBuffer];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = sys_readlinkat(AT_FDCWD, link, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return fallback;
    return std::string(target, static_cast<std::size_t>(n));
}

// The directory above a path, by its text ("/" above "/srv").
std::string above(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut == 0) return "/";
    return path.substr(0, cut);
}

constexpr const char* kOthersCanChange = ": a run as root will not act for a board that others can change";

// Like OpenSSH's StrictModes: the directory open on fd and every one above
// it up to the root must belong to root or to the board's account, and none
// may be writable by a group or by others, but for a directory above the
// board that is root's and sticky (as /tmp). The directories are those the
// handle leads to, each opened from the one below it: a link or a rename in
// the path cannot change what is judged. "" when all pass, else why not.
std::string others_can_change(int fd, const std::string& held_path, uid_t account) {
    struct stat root;
    if (sys_fstatat(AT_FDCWD, "/", &root, 0) != 0) return "/: " + std::string(std::strerror(errno));
    std::string path = real_path_of(fd, held_path);
    int at = sys_openat(fd, ".", O_PATH | O_DIRECTORY);
    if (at < 0) return path + ": " + std::strerror(errno);
    std::string why;
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat st;
        if (sys_fstat(at, &st) != 0) {
            why = path + ": " + std::strerror(errno);
            break;
        }
        const bool board_dir = depth == 0;
        // Named only for a refusal: each name is a look-up in the account files.
        const auto seen = [&] {
            return path + " (owner " + account_words(st.st_uid) + ", group " + group_words(st.st_gid) + ", mode " +
                   mode_words(st.st_mode) + ")";
        };
        if (st.st_uid != 0 && st.st_uid != account) {
            why = seen() + " belongs to " + account_words(st.st_uid) + ", neither root nor the board's account" +
                  kOthersCanChange;
            break;
        }
        const bool sticky_roots = !board_dir && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & S_IWOTH) != 0 && !sticky_roots) {
            why = seen() + " is writable by every account" + kOthersCanChange;
            break;
        }
        if ((st.st_mode & S_IWGRP) != 0 && !sticky_roots) {
            why = seen() + " is writable by group " + group_words(st.st_gid) + kOthersCanChange;
            break;
        }
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) break;
        const int up = sys_openat(at, "..", O_PATH | O_DIRECTORY);
        if (up < 0) {
            why = above(path) + ": " + std::strerror(errno);
            break;
        }
        struct stat up_st;
        const bool top = sys_fstat(up, &up_st) == 0 && up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino;
        sys_close(at);
        at = up;
        if (top) break;  // the top of what this process can see
        path = above(path);
    }
    sys_close(at);
    return why;
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos {

using namespace kxboard::dos::posix;

int owner_to_become(const char* const* dos_dirs, int count, Account* account, char* why, std::size_t why_size) {
    *account = Account{};
    if (::geteuid() != 0) return 0;
    struct Owned {
        std::string path;
        int fd;
        uid_t uid;
    };
    std::vector<Owned> dirs;
    const Owned* first = nullptr;
    bool several = false;
    for (int i = 0; i < count; ++i) {
        // Judged from the directory held open, which every later open goes through.
        if (held_handle(dos_dirs[i]) < 0 && hold_directory(dos_dirs[i]) != 0) continue;
        const int fd = held_handle(dos_dirs[i]);
        char os_path[os::kPathBuffer];
        struct stat st;
        if (fd < 0 || !os::map_path(dos_dirs[i], os_path, os::kPathRoom) || sys_fstat(fd, &st) != 0) continue;
        dirs.push_back({os_path, fd, st.st_uid});
    }
    for (const Owned& d : dirs) {
        if (d.uid == 0) continue;
        if (first == nullptr) first = &d;
        else if (d.uid != first->uid) several = true;
    }
    if (several) {
        std::string owners;
        for (const Owned& d : dirs) {
            if (d.uid == 0) continue;
            if (!owners.empty()) owners += ", ";
            owners += d.path + " to " + account_words(d.uid);
        }
        put("the board's directories belong to several accounts: " + owners, why, why_size);
        return -1;
    }
    const uid_t uid = first != nullptr ? first->uid : 0;
    const struct passwd* pw = first != nullptr ? ::getpwuid(uid) : nullptr;
    // Taken now: the next look-up of an account reuses the record.
    const std::string name = pw != nullptr ? pw->pw_name : "";
    const gid_t gid = pw != nullptr ? pw->pw_gid : 0;
    if (first != nullptr && pw == nullptr) {
        put(first->path + " belongs to uid " + std::to_string(uid) +
                ", which has no account: a run as root will not act for it (run as that uid instead)",
            why, why_size);
        return -2;
    }
    for (const Owned& d : dirs) {
        const std::string refusal = others_can_change(d.fd, d.path, uid);
        if (!refusal.empty()) {
            put(refusal, why, why_size);
            return -3;
        }
    }
    if (first == nullptr) return 0;
    account->uid = static_cast<long>(uid);
    account->gid = static_cast<long>(gid);
    put(name, account->name, sizeof account->name);
    put(first->path, account->directory, sizeof account->directory);
    return 1;
}

int become(const Account& account, char* why, std::size_t why_size) {
    const auto uid = static_cast<uid_t>(account.uid);
    const auto gid = static_cast<gid_t>(account.gid);
    if (account.name[0] == '\0') {
        put("uid " + std::to_string(account.uid) + " has no account, so no groups of its own", why, why_size);
        return -1;
    }
    // The groups first, while the rights to change them are still ours:
    // the account's own supplementary groups, none of this process's.
    if (::initgroups(account.name, gid) != 0) return failed_step("initgroups", errno, why, why_size);
    if (::setresgid(gid, gid, gid) != 0) return failed_step("setresgid", errno, why, why_size);
    if (::setresuid(uid, uid, uid) != 0) return failed_step("setresuid", errno, why, why_size);
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != uid || eu != uid ||
        su != uid || rg != gid || eg != gid || sg != gid) {
        put("the user and group ids did not all change", why, why_size);
        return -1;
    }
    // The supplementary groups are the account's, as its group list has them.
    std::vector<gid_t> want(64), have(64);
    int wanted = static_cast<int>(want.size());
    while (::getgrouplist(account.name, gid, want.data(), &wanted) < 0) want.resize(static_cast<std::size_t>(wanted));
    want.resize(static_cast<std::size_t>(wanted));
    const int had = ::getgroups(0, nullptr);
    have.resize(static_cast<std::size_t>(had > 0 ? had : 0));
    if (had < 0 || ::getgroups(had, have.data()) != had) return failed_step("getgroups", errno, why, why_size);
    auto as_set = [](std::vector<gid_t>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    as_set(want);
    as_set(have);
    have.erase(std::remove(have.begin(), have.end(), gid), have.end());
    want.erase(std::remove(want.begin(), want.end(), gid), want.end());
    if (have != want) {
        put("the supplementary groups are not the account's own", why, why_size);
        return -1;
    }
    // For good: the highest rights cannot be had back.
    if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
        put("the highest rights could still be had back", why, why_size);
        return -1;
    }
    return 0;
}

}  // namespace kxboard::dos
