// The regions each open holds locked, as this process's lock calls took
// and let go of them, and the lock protocol's checker over that record
// (built in with KX_LOCK_CHECK): a lock waited for while another region is
// held, or a stream closed while it holds one, stops the program with the
// two calls named.

#include "platform/common/os.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace kxboard::dos::common {

namespace {

struct Held {
    std::uint64_t start;
    std::uint64_t end;  // one past the last byte
    const char* call;
    os::CallSite site;
};

// Regions by handle: disjoint, as the system keeps one open's locks. Never
// destroyed: the teardown's last closes still consult it.
std::map<int, std::vector<Held>>& ledger() {
    static auto* regions = new std::map<int, std::vector<Held>>;
    return *regions;
}

// The last lock call that was refused, until a lock call succeeds: a pause
// from here on is a wait for it.
struct Refused {
    bool pending = false;
    int handle = -1;
    std::uint64_t start = 0, end = 0;
    const char* call = nullptr;
    os::CallSite site;
};
Refused g_refused;
bool g_check = true;

// Handles whose locks no node takes (docs/locking.md), until their close.
std::set<int>& exempt() {
    static auto* handles = new std::set<int>;
    return *handles;
}

// Ranges of a handle's bytes whose locks no node takes, until its close.
struct Range {
    std::uint64_t start, end;
};
std::map<int, std::vector<Range>>& exempt_ranges() {
    static auto* ranges = new std::map<int, std::vector<Range>>;
    return *ranges;
}

void cut(std::vector<Held>& regions, std::uint64_t start, std::uint64_t end) {
    std::vector<Held> kept;
    for (const Held& h : regions) {
        if (h.end <= start || h.start >= end) {
            kept.push_back(h);
            continue;
        }
        if (h.start < start) kept.push_back({h.start, start, h.call, h.site});
        if (h.end > end) kept.push_back({end, h.end, h.call, h.site});
    }
    regions.swap(kept);
}

#if defined(KX_LOCK_CHECK)
void describe(char* out, std::size_t size, const char* call, int handle, std::uint64_t start, std::uint64_t end) {
    char name[512];
    if (!os::handle_name(handle, name, sizeof name)) std::snprintf(name, sizeof name, "?");
    if (start == end) {
        std::snprintf(out, size, "%s(handle %d: %s)", call, handle, name);
        return;
    }
    std::snprintf(out, size, "%s(handle %d: %s, offset %llu, length %llu)", call, handle, name,
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - start));
}

bool in_exempt_range(int handle, const Held& held) {
    const auto found = exempt_ranges().find(handle);
    if (found == exempt_ranges().end()) return false;
    for (const Range& r : found->second)
        if (r.start <= held.start && held.end <= r.end) return true;
    return false;
}

// The first region held on any open, or nullptr.
const Held* any_held(int* handle) {
    for (auto& [h, regions] : ledger()) {
        if (exempt().count(h) != 0) continue;
        for (const Held& held : regions)
            if (!in_exempt_range(h, held)) {
                *handle = h;
                return &held;
            }
    }
    return nullptr;
}

[[noreturn]] void violation(const char* what, const char* doing, const os::CallSite* doing_site, int held_handle,
                            const Held& held) {
    char holding[700];
    describe(holding, sizeof holding, held.call, held_handle, held.start, held.end);
    char text[2048];
    std::snprintf(text, sizeof text, "lock protocol broken: %s %s while holding %s\n", what, doing, holding);
    os::lock_check_abort(text, doing_site, &held.site);
}
#endif

}  // namespace

void note_lock(int handle, std::uint32_t offset, std::uint32_t length, const char* call) {
    const std::uint64_t start = offset, end = std::uint64_t{offset} + length;
    g_refused.pending = false;
    auto& regions = ledger()[handle];
    cut(regions, start, end);
    Held held{start, end, call, {}};
    os::capture_call_site(&held.site);
    regions.push_back(held);
}

void note_refused(int handle, std::uint32_t offset, std::uint32_t length, const char* call) {
    g_refused.pending = true;
    g_refused.handle = handle;
    g_refused.start = offset;
    g_refused.end = std::uint64_t{offset} + length;
    g_refused.call = call;
    os::capture_call_site(&g_refused.site);
}

void note_unlock(int handle, std::uint32_t offset, std::uint32_t length) {
    auto found = ledger().find(handle);
    if (found == ledger().end()) return;
    cut(found->second, offset, std::uint64_t{offset} + length);
    if (found->second.empty()) ledger().erase(found);
}

void note_close(int handle) {
    [[maybe_unused]] const bool exempted = exempt().erase(handle) != 0;
    exempt_ranges().erase(handle);
    auto found = ledger().find(handle);
    if (found == ledger().end()) return;
#if defined(KX_LOCK_CHECK)
    if (g_check && !exempted && !exiting() && !found->second.empty()) {
        os::CallSite here;
        os::capture_call_site(&here);
        char closing[700];
        describe(closing, sizeof closing, "fclose", handle, 0, 0);
        violation("closing", closing, &here, handle, found->second.front());
    }
#endif
    ledger().erase(found);  // the system lets go of them with the close
}

void note_pause() {
#if defined(KX_LOCK_CHECK)
    if (!g_check || !g_refused.pending || exiting()) return;
    int handle = -1;
    const Held* held = any_held(&handle);
    if (held == nullptr) return;
    char waiting[700];
    describe(waiting, sizeof waiting, g_refused.call, g_refused.handle, g_refused.start, g_refused.end);
    violation("waiting for", waiting, &g_refused.site, handle, *held);
#endif
}

}  // namespace kxboard::dos::common

namespace kxboard::dos {

void set_lock_check(bool on) { common::g_check = on; }

void lock_check_exempt(int handle) { common::exempt().insert(handle); }

void lock_check_exempt_range(int handle, std::uint32_t offset, std::uint32_t length) {
    auto& ranges = common::exempt_ranges()[handle];
    const common::Range range{offset, std::uint64_t{offset} + length};
    for (const common::Range& r : ranges)
        if (r.start == range.start && r.end == range.end) return;
    ranges.push_back(range);
}

bool holds_locks(int handle) {
    auto found = common::ledger().find(handle);
    return found != common::ledger().end() && !found->second.empty();
}

}  // namespace kxboard::dos
