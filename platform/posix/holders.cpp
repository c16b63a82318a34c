// Which processes hold files beneath a directory, read from /proc: each
// process's open descriptors (/proc/PID/fd), the locks it holds through
// each (the "lock:" lines of /proc/PID/fdinfo/FD, which name OFD locks as
// well), and the system's lock table (/proc/locks) for classic and flock
// locks where a kernel's fdinfo shows none.

#include "platform/posix/internal.h"

#include <pwd.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kxboard::dos::posix {

namespace {

constexpr unsigned kLookEvery = 100;          // ms between looks
constexpr std::size_t kLockTableRoom = 4 << 20;  // /proc/locks read up to this

// The text of a file of /proc, up to room bytes; empty when it cannot be
// read (the process has gone, or its owner's rights are needed).
std::string proc_text(const char* path, std::size_t room) {
    const int fd = sys_open(path, O_RDONLY);
    if (fd < 0) return {};
    std::string text;
    char part[16384];
    for (;;) {
        int err = 0;
        const std::size_t n = os::read_at(fd, part, sizeof part, static_cast<std::int64_t>(text.size()), &err);
        if (n == 0) break;
        text.append(part, std::min(n, room - text.size()));
        if (text.size() == room) break;
    }
    sys_close(fd);
    return text;
}

// A lock of the system's table held by a process (no waiter's line).
struct TableLock {
    long pid;
    unsigned major, minor;
    unsigned long long inode;
};

std::vector<TableLock> lock_table() {
    std::vector<TableLock> locks;
    const std::string text = proc_text("/proc/locks", kLockTableRoom);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find("->") != std::string::npos) continue;
        TableLock lock{};
        // "1: POSIX  ADVISORY  WRITE 1234 fe:00:10953761 0 EOF"; OFD locks give pid -1.
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %ld %x:%x:%llu", &lock.pid, &lock.major, &lock.minor,
                        &lock.inode) == 4 &&
            lock.pid > 0)
            locks.push_back(lock);
    }
    return locks;
}

bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

void copy_text(const std::string& text, char* out, std::size_t out_size) {
    const std::size_t n = std::min(text.size(), out_size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The system path a descriptor's link names, the link given by its name in
// the directory dir (AT_FDCWD for a whole path); empty when it cannot be
// read, errno then saying why.
std::string link_target(int dir, const char* link) {
    char target[os::kPathBuffer];
    const ssize_t n = sys_readlinkat(dir, link, target, sizeof target - 1);
    if (n == 0) errno = ENOENT;  // no link names nothing; never a stale errno
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

// The directory as the kernel names it in a descriptor's link: its links
// and "." and ".." resolved, as /proc/PID/fd gives every file.
bool resolved_directory(const char* dos_dir, std::string& resolved) {
    char os_dir[os::kPathBuffer];
    if (!os::map_path(dos_dir, os_dir, os::kPathRoom)) return false;
    const int fd = sys_open(os_dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fail_errno(errno);
        return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    resolved = link_target(AT_FDCWD, link);
    const int error = errno;
    sys_close(fd);
    if (resolved.empty()) {
        fail_errno(error);
        return false;
    }
    if (resolved.back() != '/') resolved += '/';
    return true;
}

class Watcher {
public:
    Watcher(std::string root, HolderWatch* watch) : root_(std::move(root)), watch_(watch) {}

    // One look at every process; false when /proc cannot be read at all.
    bool look() {
        DIR* proc = sys_opendir("/proc");
        if (proc == nullptr) return false;
        table_ = lock_table();
        const long self = static_cast<long>(::getpid());
        while (const struct dirent* entry = sys_readdir(proc)) {
            if (!all_digits(entry->d_name)) continue;
            const long pid = std::strtol(entry->d_name, nullptr, 10);
            if (pid != self) look_at(pid);
        }
        sys_closedir(proc);
        ++watch_->looks;
        watch_->unseen = static_cast<int>(unseen_.size());
        watch_->more = static_cast<int>(beyond_room_.size());
        return true;
    }

    bool all_locked() const {
        for (int i = 0; i < watch_->count; ++i) {
            const Holder& h = watch_->holders[i];
            if (std::none_of(h.files, h.files + h.file_count, [](const HeldFile& f) { return f.locked; })) return false;
        }
        return beyond_room_.empty();
    }

private:
    void look_at(long pid) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR* fds = sys_opendir(path);
        if (fds == nullptr) {
            if ((errno == EACCES || errno == EPERM) && std::find(unseen_.begin(), unseen_.end(), pid) == unseen_.end())
                unseen_.push_back(pid);
            return;  // else it has gone
        }
        Holder* holder = nullptr;
        int beyond_files = 0;  // open files this look found past the room for them
        // Each link is read by its name in the open directory: no walk of
        // /proc and the process's entry again for every descriptor.
        const int at = ::dirfd(fds);
        while (const struct dirent* entry = sys_readdir(fds)) {
            if (!all_digits(entry->d_name)) continue;
            const std::string target = link_target(at, entry->d_name);
            // The right to read a process's links is judged for the process,
            // not for each link: one refused, every other is as well.
            if (target.empty() && (errno == EACCES || errno == EPERM)) break;
            if (target.size() <= root_.size() || target.compare(0, root_.size(), root_) != 0) continue;
            struct stat st;
            if (sys_fstatat(at, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            if (holder == nullptr && (holder = holder_of(pid)) == nullptr) break;  // no room left
            char info[320];
            std::snprintf(info, sizeof info, "/proc/%ld/fdinfo/%s", pid, entry->d_name);
            const bool locked = proc_text(info, 65536).find("\nlock:") != std::string::npos ||
                                in_table(pid, st.st_dev, st.st_ino);
            if (!note_file(*holder, target.substr(root_.size()), locked)) ++beyond_files;
        }
        sys_closedir(fds);
        if (holder != nullptr) holder->more_files = std::max(holder->more_files, beyond_files);
    }

    bool in_table(long pid, dev_t dev, ino_t inode) const {
        return std::any_of(table_.begin(), table_.end(), [&](const TableLock& l) {
            return l.pid == pid && l.major == ::major(dev) && l.minor == ::minor(dev) && l.inode == inode;
        });
    }

    // The holder for pid, added on first sight; nullptr when there is no
    // room for it (it is counted).
    Holder* holder_of(long pid) {
        for (int i = 0; i < watch_->count; ++i)
            if (watch_->holders[i].pid == pid) return &watch_->holders[i];
        if (watch_->count == watch_->room) {
            if (std::find(beyond_room_.begin(), beyond_room_.end(), pid) == beyond_room_.end())
                beyond_room_.push_back(pid);
            return nullptr;
        }
        Holder& h = watch_->holders[watch_->count++];
        h = Holder{};
        h.pid = pid;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
        std::string name = proc_text(path, sizeof h.program);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        copy_text(name, h.program, sizeof h.program);
        std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
        const std::string status = proc_text(path, 65536);
        const std::size_t uid_at = status.find("\nUid:");
        if (uid_at != std::string::npos) h.uid = std::strtol(status.c_str() + uid_at + 5, nullptr, 10);
        if (h.uid >= 0) {
            struct passwd entry, *found = nullptr;
            char room[4096];
            if (::getpwuid_r(static_cast<uid_t>(h.uid), &entry, room, sizeof room, &found) == 0 && found != nullptr)
                copy_text(found->pw_name, h.user, sizeof h.user);
        }
        return &h;
    }

    // Notes the file in the holder's list; false when the list is full
    // and the file is not in it.
    static bool note_file(Holder& h, std::string name, bool locked) {
        std::replace(name.begin(), name.end(), '/', '\\');
        for (int i = 0; i < h.file_count; ++i) {
            if (name == h.files[i].name) {
                h.files[i].locked = h.files[i].locked || locked;
                return true;
            }
        }
        if (h.file_count == static_cast<int>(sizeof h.files / sizeof h.files[0])) return false;
        HeldFile& f = h.files[h.file_count++];
        copy_text(name, f.name, sizeof f.name);
        f.locked = locked;
        return true;
    }

    std::string root_;
    HolderWatch* watch_;
    std::vector<TableLock> table_;
    std::vector<long> unseen_;
    std::vector<long> beyond_room_;
};

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos {

using namespace kxboard::dos::posix;

int watch_holders(const char* dos_dir, unsigned ms, bool until_all_locked, HolderWatch* watch) {
    watch->count = watch->more = watch->unseen = watch->looks = 0;
    watch->unknown[0] = '\0';
    std::string root;
    if (!resolved_directory(dos_dir, root)) return -1;
    try {
        Watcher watcher(root, watch);
        for (unsigned waited = 0;; waited += kLookEvery) {
            if (!watcher.look()) {
                copy_text("/proc cannot be read here: the processes that hold the board's files are not shown",
                          watch->unknown, sizeof watch->unknown);
                fail_errno(errno);
                return -1;
            }
            if (waited >= ms || break_signal() != 0) break;
            if (until_all_locked && watcher.all_locked()) break;
            delay(kLookEvery);
        }
    } catch (const std::bad_alloc&) {
        fail(ERR_GENERAL_FAILURE);
        return -1;
    }
    return 0;
}

}  // namespace kxboard::dos
