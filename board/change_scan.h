// The change engine's scan of the user base: blocks read under a shared
// lock on exactly their bytes, a block with records to change turned
// exclusive in one step, each record judged again on what it is handed.
// The rule is any type with bool selects(const USERSDATA&) const, or with
// bool selects_at(n, const USERSDATA&) const as well (which is then asked,
// with the record's number): a change_rule, or a final class of one, whose
// calls the compiler can make directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/records/users.h>
#include <kxboard/toolkit/held.h>

namespace kxboard {

// The records the scan reads under one lock: kScanBlock, or twice as many
// after a block that had nothing to change, where the locks cost the nodes
// least and the calls per record count most.
inline constexpr std::int32_t kScanBlock = 128;
inline constexpr std::int32_t kSparseScanBlock = 2 * kScanBlock;

// How a block of the scan is held.
enum class scan_hold {
    unread,     // not read: each record under its own lock
    read,       // read, lock let go: each match through update
    exclusive,  // read, held exclusively: each match changed in place
};

// Reads records first .. first + count - 1 of `users` into block under a
// shared lock on exactly their bytes, waited for briefly, and keeps the
// block exclusively when it has a record to change and the lock could be
// turned so.
template <typename Rule>
scan_hold hold_scan_block(const Rule& rule, std::int32_t first, std::int32_t count, USERSDATA* block);
// hold_scan_block in its steps: the read, which keeps the shared lock when
// it succeeds; whether the block has a record to change; and the hold kept
// for it (the lock turned exclusive, or let go).
bool read_scan_block(std::int32_t first, std::int32_t count, USERSDATA* block);
// The rule's judgement of record n.
template <typename Rule>
auto rule_selects(const Rule& rule, std::int32_t n, const USERSDATA& user, int)
    -> decltype(rule.selects_at(n, user)) {
    return rule.selects_at(n, user);
}
template <typename Rule>
bool rule_selects(const Rule& rule, std::int32_t, const USERSDATA& user, long) {
    return rule.selects(user);
}
template <typename Rule>
bool rule_selects(const Rule& rule, std::int32_t n, const USERSDATA& user) {
    return rule_selects(rule, n, user, 0);
}
template <typename Rule>
bool has_change(const Rule& rule, std::int32_t first, const USERSDATA* block, std::int32_t count) {
    for (std::int32_t k = 0; k < count; ++k)
        if (rule_selects(rule, first + k, block[k])) return true;
    return false;
}
scan_hold keep_scan_block(std::int32_t first, std::int32_t count, bool to_change);
// Lets go of what hold_scan_block kept, or of an exclusive hold's records
// first .. first + count - 1, the part of the block it still holds.
void release_scan_block(scan_hold& hold, std::int32_t first, std::int32_t count);

template <typename GoOn, typename Sink, typename After>
bool scan_record(std::int32_t n, GoOn& go_on, Sink& sink, After& after) {
    if (!go_on()) return false;
    const bool written = users.update(n, [&sink, n](USERSDATA& user) { return sink(n, user); });
    return after(n, written);
}

// Under a block's exclusive lock, the records the scan has passed are let
// go of after a write-back once they are at least this many, and all that
// is left after the block's last change; a node waits for no more of the
// block than the scan still has ahead of it.
inline constexpr std::int32_t kLetGoRun = 16;

// Of a block held exclusively from held_from to end - 1, lets go of the
// records before to (the next record to change, or end).
void let_go_of_passed(scan_hold& hold, std::int32_t& held_from, std::int32_t to, std::int32_t end);

// Record n, read as `user` under the block's exclusive lock, handed to sink
// and written back under it. The records from held_from up to to (the
// block's next record to change, or its end) are let go of then, before
// after() reports the record. A write that fails even when made again lets
// go of the block and is finished under the record's own lock.
template <typename Sink, typename After>
bool change_held_record(std::int32_t n, const USERSDATA& user, Sink& sink, After& after, scan_hold& hold,
                        std::int32_t& held_from, std::int32_t to, std::int32_t end) {
    users.record = user;
    if (!sink(n, users.record)) return after(n, false);
    bool written = held_write(users.stream, &users.record, sizeof(USERSDATA), n, 1);
    if (written) {
        let_go_of_passed(hold, held_from, to, end);
    } else {
        release_scan_block(hold, held_from, end - held_from);
        written = users.write_back(n, user);
    }
    return after(n, written);
}

// The scan of the user base: records 1 to count of `users`, in order,
// each record the change rule takes handed to sink(n, user) under an
// exclusive lock on its bytes and written back under the same lock when
// sink returns true. The file is read in blocks of kScanBlock records
// (kSparseScanBlock after a block that had nothing to change), each
// under a shared lock on exactly that block, so that no record is judged
// from bytes a peer is in the middle of writing; of a block so read, a
// record the rule does not select is passed over, and sink is told only of the
// records the rule takes (and checks the rule again on what it is handed).
// A block with records to change has its shared lock turned into an
// exclusive one in one step: the bytes read are then still the records'
// bytes, and each is handed over and written under that lock, what the
// scan has passed of the block let go of as it goes (kLetGoRun). Where that
// step is refused (another reader shares the block, a read-only file, or a
// system that cannot convert a lock), the lock is let go and each such
// record goes through DATAFILE::update: its own exclusive lock, read again,
// checked again, written. A block whose shared lock is not had within a
// brief wait (a peer holds a record of it exclusively) or whose read fails
// is gone through record by record: every record of it, selected or
// not, goes through DATAFILE::update and is handed to sink, each under its
// own exclusive lock waited for under the retry policy, so that the scan
// waits for the peer's record there. go_on() is asked before each record
// and after(n, written) after it; either ends the scan by returning false.
// The run's sink changes and reports; the dry run's lists and writes
// nothing. before_change(first, block, count) is called for a block with
// records to change once it is read and judged, under its shared lock and
// before that is turned exclusive (the run journals the block's changes
// there); when it returns false the block is let go unchanged and the scan
// ends. block_done() is called once each block has been gone through and let
// go of (the run writes the block's report rows there).
// The scan of records from to last only (of a user base of at least last
// records), as scan_user_base scans them all.
// judged(first, count) is true for records first .. first + count - 1
// when the caller has read them all under a shared lock on their bytes
// already and found none the rule takes (the run's plan): they are passed
// over as a block read so, without a read or a lock of their own.
struct none_judged {
    bool operator()(std::int32_t, std::int32_t) const { return false; }
};

template <typename Rule, typename GoOn, typename Sink, typename After, typename BeforeChange, typename BlockDone,
          typename Judged = none_judged>
void scan_user_base_part(const Rule& rule, std::int32_t from, std::int32_t last, GoOn go_on, Sink sink, After after,
                         BeforeChange before_change, BlockDone block_done, Judged judged = {}) {
    std::vector<USERSDATA> block(static_cast<std::size_t>(kSparseScanBlock));
    bool sparse = false;  // the last block was read and had nothing to change
    for (std::int32_t first = from, in_block = 0; first <= last; first += in_block) {
        in_block = std::min(sparse ? kSparseScanBlock : kScanBlock, last - first + 1);
        if (judged(first, in_block)) {
            for (std::int32_t n = first; n < first + in_block; ++n)
                if (!(go_on() && after(n, false))) return;
            sparse = true;
            block_done();
            continue;
        }
        scan_hold hold = scan_hold::unread;
        sparse = false;
        if (read_scan_block(first, in_block, block.data())) {
            const bool to_change = has_change(rule, first, block.data(), in_block);
            sparse = !to_change;
            if (to_change && !before_change(first, static_cast<const USERSDATA*>(block.data()), in_block)) {
                unlock_records(users.stream, sizeof(USERSDATA), first, in_block);
                return;
            }
            hold = keep_scan_block(first, in_block, to_change);
        }
        const std::int32_t end = first + in_block;
        std::int32_t held_from = first;  // of an exclusive hold: the records before it are let go
        for (std::int32_t k = 0; k < in_block; ++k) {
            const std::int32_t n = first + k;
            const USERSDATA& user = block[static_cast<std::size_t>(k)];
            bool going_on;
            if (hold != scan_hold::unread && !rule_selects(rule, n, user)) {
                going_on = go_on() && after(n, false);
            } else if (hold == scan_hold::exclusive) {
                std::int32_t next = k + 1;
                while (next < in_block && !rule_selects(rule, first + next, block[static_cast<std::size_t>(next)])) ++next;
                going_on = go_on() && change_held_record(n, user, sink, after, hold, held_from, first + next, end);
            } else {
                going_on = scan_record(n, go_on, sink, after);
            }
            if (!going_on) {
                release_scan_block(hold, held_from, end - held_from);
                return;
            }
        }
        release_scan_block(hold, held_from, end - held_from);
        block_done();
    }
}

template <typename Rule>
scan_hold hold_scan_block(const Rule& rule, std::int32_t first, std::int32_t count, USERSDATA* block) {
    if (!read_scan_block(first, count, block)) return scan_hold::unread;
    return keep_scan_block(first, count, has_change(rule, first, block, count));
}

}  // namespace kxboard
