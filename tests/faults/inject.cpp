#include "tests/faults/inject.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

#include "platform/syscalls.h"

using namespace kxboard;

namespace faults {

namespace {

// In memory shared with the process that forked the one under test, so
// that the counts survive however that process ends.
struct Shared {
    int count[kEntries];
    bool fired;
};
Shared* g_shared = nullptr;
bool g_armed = false;
bool g_locks_refused = false;
Injection g_injection{Entry::open, 0, Fault::eio};
int g_broken = 0;            // faults of the injection applied so far
bool g_first_due = false;    // the first fault's call is reached, and it waits for a call it applies to
Fault g_fault = Fault::eio;  // the fault of the call being broken

int to_errno(Fault fault) {
    switch (fault) {
    case Fault::eintr: return EINTR;
    case Fault::enospc: return ENOSPC;
    case Fault::lock_never:
    case Fault::lock_refused:
        return EAGAIN;
    default: return EIO;
    }
}

// A refusal once applies to a lock request only; an unlock or a test of
// a lock passes it on to the next request.
bool can_take(Fault fault, bool lock_request) { return fault != Fault::lock_refused || lock_request; }

// Counts the call and tells whether it is one to break; g_fault is then
// the fault to apply.
bool hit(Entry entry, bool lock_request = false) {
    const int n = ++g_shared->count[static_cast<int>(entry)];
    if (!g_armed) return false;
    const Injection& i = g_injection;
    if (g_broken == 0) {
        if (entry != i.entry) return false;
        if (n == i.ordinal) g_first_due = true;
        if (!g_first_due || !can_take(i.fault, lock_request)) return false;
        g_fault = i.fault;
    } else if (g_broken == 1 && i.paired) {
        if (entry != i.then_entry || !can_take(i.then_fault, lock_request)) return false;
        g_fault = i.then_fault;
    } else {
        return false;
    }
    ++g_broken;
    g_shared->fired = g_broken == (i.paired ? 2 : 1);
    return true;
}

template <typename Result>
Result failing(Fault fault) {
    errno = to_errno(fault);
    if constexpr (std::is_pointer_v<Result>) return nullptr;
    else return static_cast<Result>(-1);
}

const dos::sys::Table& real = dos::sys::real;

size_t shortened(size_t n) { return n > 1 ? n / 2 : n; }

int w_open(const char* path, int flags, mode_t mode) {
    if (hit(Entry::open)) return failing<int>(g_fault);
    return real.open(path, flags, mode);
}
int w_close(int fd) {
    if (hit(Entry::close)) {
        real.close(fd);  // Linux frees the descriptor whatever close() says
        return failing<int>(g_fault);
    }
    return real.close(fd);
}
ssize_t w_pread(int fd, void* buffer, size_t n, off_t offset) {
    if (hit(Entry::pread)) {
        if (g_fault == Fault::short_transfer) return real.pread(fd, buffer, shortened(n), offset);
        return failing<ssize_t>(g_fault);
    }
    return real.pread(fd, buffer, n, offset);
}
ssize_t w_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    if (hit(Entry::pwrite)) {
        if (g_fault == Fault::short_transfer) return real.pwrite(fd, buffer, shortened(n), offset);
        return failing<ssize_t>(g_fault);
    }
    return real.pwrite(fd, buffer, n, offset);
}
ssize_t w_write(int fd, const void* buffer, size_t n) {
    if (hit(Entry::write)) {
        if (g_fault == Fault::short_transfer) return real.write(fd, buffer, shortened(n));
        return failing<ssize_t>(g_fault);
    }
    return real.write(fd, buffer, n);
}
off_t w_lseek(int fd, off_t offset, int whence) {
    if (hit(Entry::lseek)) return failing<off_t>(g_fault);
    return real.lseek(fd, offset, whence);
}
int w_ftruncate(int fd, off_t size) {
    if (hit(Entry::ftruncate)) return failing<int>(g_fault);
    return real.ftruncate(fd, size);
}
int w_fallocate(int fd, int mode, off_t offset, off_t length) {
    if (hit(Entry::fallocate)) return failing<int>(g_fault);
    return real.fallocate(fd, mode, offset, length);
}
int w_fstat(int fd, struct stat* st) {
    if (hit(Entry::fstat)) return failing<int>(g_fault);
    return real.fstat(fd, st);
}
int w_lstat(const char* path, struct stat* st) {
    if (hit(Entry::lstat)) return failing<int>(g_fault);
    return real.lstat(path, st);
}
int w_stat(const char* path, struct stat* st) {
    if (hit(Entry::stat)) return failing<int>(g_fault);
    return real.stat(path, st);
}
int w_access(const char* path, int mode) {
    if (hit(Entry::access)) return failing<int>(g_fault);
    return real.access(path, mode);
}
int w_unlink(const char* path) {
    if (hit(Entry::unlink)) return failing<int>(g_fault);
    return real.unlink(path);
}
bool is_lock_request(int command, const struct flock* lock) {
    return (command == F_OFD_SETLK || command == F_SETLK) && lock->l_type != F_UNLCK;
}
int w_fcntl_lock(int fd, int command, struct flock* lock) {
    if (hit(Entry::fcntl_lock, is_lock_request(command, lock))) {
        if (g_fault != Fault::lock_never) return failing<int>(g_fault);
        g_locks_refused = true;
    }
    if (g_locks_refused && is_lock_request(command, lock)) return failing<int>(Fault::lock_never);
    return real.fcntl_lock(fd, command, lock);
}
int w_fcntl_getfl(int fd) {
    if (hit(Entry::fcntl_getfl)) return failing<int>(g_fault);
    return real.fcntl_getfl(fd);
}
int w_futimens(int fd, const struct timespec times[2]) {
    if (hit(Entry::futimens)) return failing<int>(g_fault);
    return real.futimens(fd, times);
}
DIR* w_opendir(const char* path) {
    if (hit(Entry::opendir)) return failing<DIR*>(g_fault);
    return real.opendir(path);
}
struct dirent* w_readdir(DIR* dir) {
    if (hit(Entry::readdir)) return failing<struct dirent*>(g_fault);
    return real.readdir(dir);
}
int w_closedir(DIR* dir) {
    if (hit(Entry::closedir)) {
        real.closedir(dir);
        return failing<int>(g_fault);
    }
    return real.closedir(dir);
}

// The calls of one entry to break: every one of the first kEvery, then
// kSpread more spread evenly over the rest (a directory scan or a long run
// of records repeats the same call site many times over).
constexpr int kEvery = 40;
constexpr int kSpread = 20;

std::vector<int> ordinals(int total) {
    std::vector<int> picked;
    for (int n = 1; n <= total && n <= kEvery; ++n) picked.push_back(n);
    const int rest = total - kEvery;
    if (rest <= 0) return picked;
    for (int i = 1; i <= kSpread; ++i) {
        const int n = kEvery + static_cast<int>((static_cast<long long>(rest) * i + kSpread - 1) / kSpread);
        if (n > picked.back()) picked.push_back(n);
    }
    return picked;
}

}  // namespace

const char* name_of(Entry entry) {
    static const char* const kNames[kEntries] = {
#define KX_FAULT_NAME(entry, name, ...) name,
        KX_SYSCALLS(KX_FAULT_NAME)
#undef KX_FAULT_NAME
    };
    return kNames[static_cast<int>(entry)];
}

const char* name_of(Fault fault) {
    switch (fault) {
    case Fault::eintr: return "EINTR";
    case Fault::short_transfer: return "short transfer";
    case Fault::eio: return "EIO";
    case Fault::enospc: return "ENOSPC";
    case Fault::lock_never: return "lock never comes";
    case Fault::lock_refused: return "lock refused once";
    }
    return "?";
}

bool applies(Fault fault, Entry entry) {
    switch (fault) {
    case Fault::eintr:
    case Fault::eio:
        return true;
    case Fault::short_transfer:
        return entry == Entry::pread || entry == Entry::pwrite || entry == Entry::write;
    case Fault::enospc:
        return entry == Entry::open || entry == Entry::pwrite || entry == Entry::write || entry == Entry::ftruncate ||
               entry == Entry::fallocate;
    case Fault::lock_never:
    case Fault::lock_refused:
        return entry == Entry::fcntl_lock;
    }
    return false;
}

std::string Injection::describe() const {
    std::string text = std::string(name_of(fault)) + " on call " + std::to_string(ordinal) + " of " + name_of(entry);
    if (paired) text += std::string(", then ") + name_of(then_fault) + " on the next " + name_of(then_entry);
    return text;
}

void share() {
    if (g_shared != nullptr) return;
    void* block = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) std::abort();
    g_shared = static_cast<Shared*>(block);
}

void install() {
    share();
    for (int& c : g_shared->count) c = 0;
    g_shared->fired = false;
    g_armed = g_locks_refused = g_first_due = false;
    g_broken = 0;
#define KX_FAULT_WRAPPER(entry, ...) w_##entry,
    dos::sys::table = dos::sys::Table{KX_SYSCALLS(KX_FAULT_WRAPPER)};
#undef KX_FAULT_WRAPPER
}

void arm(const Injection& injection) {
    g_injection = injection;
    g_armed = true;
    g_broken = 0;
    g_first_due = false;
    g_shared->fired = false;
}

std::vector<int> counts() { return std::vector<int>(g_shared->count, g_shared->count + kEntries); }

bool fired() { return g_shared->fired; }

std::vector<Injection> cases_for(const std::vector<int>& counts) {
    static constexpr Fault kFaults[] = {Fault::eintr, Fault::short_transfer, Fault::eio, Fault::enospc,
                                        Fault::lock_never};
    std::vector<Injection> cases;
    for (int e = 0; e < kEntries; ++e) {
        const int total = counts[static_cast<std::size_t>(e)];
        for (const int n : ordinals(total))
            for (const Fault f : kFaults)
                if (applies(f, static_cast<Entry>(e))) cases.push_back({static_cast<Entry>(e), n, f});
    }
    return cases;
}

}  // namespace faults

namespace faults {

std::vector<Injection> pair_cases_for(const std::vector<int>& counts) {
    std::vector<Injection> cases;
    for (int e = 0; e < kEntries; ++e) {
        const auto entry = static_cast<Entry>(e);
        const bool transfer = entry == Entry::pread || entry == Entry::pwrite || entry == Entry::write;
        const bool writes = entry == Entry::pwrite || entry == Entry::write;
        for (const int n : ordinals(counts[static_cast<std::size_t>(e)])) {
            if (transfer) cases.push_back({entry, n, Fault::short_transfer, true, entry, Fault::eio});
            if (writes) cases.push_back({entry, n, Fault::eio, true, Entry::open, Fault::eio});
            if (entry == Entry::fcntl_lock) cases.push_back({entry, n, Fault::lock_refused, true, Entry::pread, Fault::eio});
        }
    }
    return cases;
}

}  // namespace faults
