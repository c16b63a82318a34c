// Faults put into the platform's system-call table: each entry of the table
// is wrapped by a counter that can make one chosen call (the ordinal-th
// call of that entry) fail, be interrupted, or move fewer bytes.
#pragma once

#include "platform/posix/syscall_list.h"

#include <string>
#include <vector>

namespace faults {

// One entry a system call of the table (platform/posix/syscall_list.h).
#define KX_FAULT_ENTRY(entry, ...) entry,
enum class Entry { KX_SYSCALLS(KX_FAULT_ENTRY) };
#undef KX_FAULT_ENTRY
#define KX_FAULT_COUNT(...) +1
inline constexpr int kEntries = 0 KX_SYSCALLS(KX_FAULT_COUNT);
#undef KX_FAULT_COUNT

enum class Fault {
    eintr,           // the call is interrupted before it does anything
    short_transfer,  // a read or write moves half of what was asked (at least 1 byte)
    eio,             // the call fails with EIO (a close still closes)
    enospc,          // the call fails with ENOSPC
    lock_never,      // this lock request and every later one is refused as held elsewhere
    lock_refused,    // the first lock request from this call on is refused as held elsewhere, once
};

const char* name_of(Entry entry);
const char* name_of(Fault fault);

// Whether the fault means anything for the entry.
bool applies(Fault fault, Entry entry);

struct Injection {
    Entry entry;
    int ordinal;  // from 1
    Fault fault;
    // A second fault, on the next call of then_entry after the first
    // fault's call (for the same entry: the call right after it).
    bool paired = false;
    Entry then_entry = Entry::open;
    Fault then_fault = Fault::eio;
    std::string describe() const;
};

// Sets up the counters in memory that survives a fork: call it in the
// process that forks, before the fork.
void share();
// Puts the counting wrappers in the table (and nothing else yet).
void install();
// From now on, the injection's call gets its fault.
void arm(const Injection& injection);
// Calls of each entry since install(), also as seen from the forking process.
std::vector<int> counts();
// Whether the armed call happened (and the fault was applied); for a pair,
// whether both did.
bool fired();

// The injections that apply to a path whose calls were counted: each fault
// that applies to an entry, on each of its first 40 calls and on 20 more
// spread evenly over the rest, the last call included.
std::vector<Injection> cases_for(const std::vector<int>& counts);

// Pairs of faults on consecutive calls, the first sampled on the same calls
// as cases_for: a short read or write and then an error on its
// continuation; a failed write and then a failed open (the fresh open
// after it); a lock refused once and then a failed read.
std::vector<Injection> pair_cases_for(const std::vector<int>& counts);

}  // namespace faults
