#include "tests/faults/inject.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <type_traits>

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

bool is_lock_request(int command, const struct flock* lock) {
    return (command == F_OFD_SETLK || command == F_SETLK) && lock->l_type != F_UNLCK;
}

// A transfer of half of what was asked (at least 1 byte); the byte count is
// a transfer's third parameter.
template <typename Result, typename Buffer, typename... Rest>
Result shortened(Result (*call)(int, Buffer, size_t, Rest...), int fd, Buffer buffer, size_t n, Rest... rest) {
    return call(fd, buffer, n > 1 ? n / 2 : n, rest...);
}

// A lock call: its armed fault, and once locks never come, a refusal of
// every lock request from then on.
int refusing(int (*call)(int, int, struct flock*), Entry entry, int fd, int command, struct flock* lock) {
    if (hit(entry, is_lock_request(command, lock))) {
        if (g_fault != Fault::lock_never) return failing<int>(g_fault);
        g_locks_refused = true;
    }
    if (g_locks_refused && is_lock_request(command, lock)) return failing<int>(Fault::lock_never);
    return call(fd, command, lock);
}

// The counting wrapper of an entry: the real call, or the armed fault in
// the way a call of its kind breaks.
template <Entry entry, dos::sys::Kind kind, typename Result, typename... Args>
Result wrapped(Result (*call)(Args...), std::type_identity_t<Args>... args) {
    using dos::sys::Kind;
    if constexpr (kind == Kind::lock) {
        return refusing(call, entry, args...);
    } else {
        if (!hit(entry)) return call(args...);
        if constexpr (kind == Kind::freeing) call(args...);  // freed whatever it says, as Linux frees a closed fd
        if constexpr (kind == Kind::transfer) {
            if (g_fault == Fault::short_transfer) return shortened(call, args...);
        }
        return failing<Result>(g_fault);
    }
}

#define KX_FAULT_WRAPPER(entry, name, kind, fills, result, parameters, arguments, call)                             \
    result w_##entry parameters {                                                                                   \
        return wrapped<Entry::entry, dos::sys::Kind::kind>(real.entry, KX_SYSCALL_ARGUMENTS arguments);             \
    }
KX_SYSCALLS(KX_FAULT_WRAPPER)
#undef KX_FAULT_WRAPPER

#define KX_FAULT_KIND(entry, name, kind, ...) dos::sys::Kind::kind,
constexpr dos::sys::Kind kKinds[kEntries] = {KX_SYSCALLS(KX_FAULT_KIND)};
#undef KX_FAULT_KIND
#define KX_FAULT_FILLS(entry, name, kind, fills, ...) fills,
constexpr bool kFills[kEntries] = {KX_SYSCALLS(KX_FAULT_FILLS)};
#undef KX_FAULT_FILLS

dos::sys::Kind kind_of(Entry entry) { return kKinds[static_cast<int>(entry)]; }
bool fills(Entry entry) { return kFills[static_cast<int>(entry)]; }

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
        return kind_of(entry) == dos::sys::Kind::transfer;
    case Fault::enospc:
        return fills(entry);
    case Fault::lock_never:
    case Fault::lock_refused:
        return kind_of(entry) == dos::sys::Kind::lock;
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
        const bool transfer = kind_of(entry) == dos::sys::Kind::transfer;
        const bool writes = transfer && fills(entry);
        const bool lock = kind_of(entry) == dos::sys::Kind::lock;
        for (const int n : ordinals(counts[static_cast<std::size_t>(e)])) {
            if (transfer) cases.push_back({entry, n, Fault::short_transfer, true, entry, Fault::eio});
            if (writes) cases.push_back({entry, n, Fault::eio, true, Entry::open, Fault::eio});
            if (lock) cases.push_back({entry, n, Fault::lock_refused, true, Entry::pread, Fault::eio});
        }
    }
    return cases;
}

}  // namespace faults
