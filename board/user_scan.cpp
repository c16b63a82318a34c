#include <kxboard/board/user_scan.h>

#include <algorithm>
#include <memory>

#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/held.h>

namespace kxboard {

namespace {

// The failure a record file's call reported while a scan made it, kept
// here instead of going to the program's handler: the scan tells it as an
// unread part.
struct kept_failure {
    bool reported = false;
    int dos_error = 0;
    std::string reason;
};
kept_failure g_kept;

void keep_failure(const toolkit_error& error) {
    g_kept.reported = true;
    g_kept.dos_error = error.dos_error;
    g_kept.reason = error.reason;
}

// The program's handler put back however the call ends.
class failures_kept {
public:
    failures_kept() : before_(set_error_handler(keep_failure)) { g_kept = {}; }
    ~failures_kept() { set_error_handler(before_); }
    failures_kept(const failures_kept&) = delete;
    failures_kept& operator=(const failures_kept&) = delete;

private:
    toolkit_error_handler before_;
};

std::string reason_of(int dos_error, const std::string& reason) {
    if (dos_error == dos::ERR_LOCK_VIOLATION) return "locked by another process";
    if (!reason.empty()) return reason;
    if (dos_error == dos::ERR_FILE_TOO_LARGE) return "the file is 2 GiB or more";
    return "it could not be read";
}

// The unread parts, a run of neighbours for one reason kept as one.
void add_unread(scan_result& result, std::int32_t n, std::int32_t count, int dos_error, const std::string& reason) {
    if (!result.unread.empty()) {
        unread_records& last = result.unread.back();
        if (last.first + last.count == n && last.reason == reason) {
            last.count += count;
            return;
        }
    }
    result.unread.push_back({n, count, dos_error, reason});
}

}  // namespace

std::string records_text(std::int32_t first, std::int32_t count) {
    if (count == 1) return "record " + std::to_string(first);
    return "records " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

scan_result scan_record_blocks(datafile_fields file, std::uint16_t size, const scan_visit& visit,
                               const scan_options& options) {
    scan_result result;
    if (file.is_open != 1) return result;
    {
        const failures_kept keep;
        result.records = datafile_records(file, size);
        if (g_kept.reported || result.records < 0) {
            result.records = 0;
            add_unread(result, 1, 0, g_kept.dos_error,
                       "its length could not be had: " + reason_of(g_kept.dos_error, g_kept.reason));
            return result;
        }
    }
    const std::int32_t count = result.records;
    if (count == 0) return result;
    const std::int32_t per_block =
        static_cast<std::int32_t>(std::max<std::size_t>(options.block_bytes / size, 1));
    const std::size_t block_records = static_cast<std::size_t>(std::min(per_block, count));
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[block_records * size]);

    for (std::int32_t first = 1; first <= count;) {
        const std::int32_t n = std::min(per_block, count - first + 1);
        if (dos::break_signal() != 0) {
            add_unread(result, first, count - first + 1, 0, kScanStopped);
            result.stopped = true;
            return result;
        }
        // The block whole, under one brief shared lock.
        if (hold_records_shared(file.stream, buffer.get(), size, first, n)) {
            bool going_on = true;
            if (options.visit_under_lock) going_on = visit(first, buffer.get(), n);
            unlock_records(file.stream, size, first, n);
            if (!options.visit_under_lock) going_on = visit(first, buffer.get(), n);
            first += n;
            if (!going_on) {
                result.stopped = true;
                return result;
            }
            continue;
        }
        // Else record by record, each waited for as a transfer waits; the
        // records read are visited a run at a time.
        std::int32_t run_from = first, run = 0;
        const auto visit_run = [&]() -> bool {
            const bool going_on = run == 0 || visit(run_from, buffer.get(), run);
            run = 0;
            return going_on;
        };
        for (std::int32_t k = first; k < first + n; ++k) {
            bool read = false;
            {
                const failures_kept keep;
                read = datafile_transfer(file, buffer.get() + static_cast<std::size_t>(run) * size, size, k,
                                         transfer_direction::read);
            }
            if (read) {
                if (run == 0) run_from = k;
                ++run;
                continue;
            }
            if (!visit_run()) {
                result.stopped = true;
                return result;
            }
            if (dos::break_signal() != 0) {
                add_unread(result, k, count - k + 1, 0, kScanStopped);
                result.stopped = true;
                return result;
            }
            std::string reason = reason_of(g_kept.dos_error, g_kept.reason);
            if (g_kept.dos_error == dos::ERR_LOCK_VIOLATION && file.is_open == 1) {
                const long holder = dos::lock_holder(dos::fileno(file.stream),
                                                     static_cast<std::uint32_t>(k - 1) * size, size);
                if (holder > 0) reason += " (process " + std::to_string(holder) + ")";
            }
            add_unread(result, k, 1, g_kept.dos_error, reason);
            if (file.is_open != 1) {  // a fresh open failed: nothing more can be read
                if (k + 1 <= count) add_unread(result, k + 1, count - k, g_kept.dos_error, "the file could not be opened again");
                return result;
            }
        }
        if (!visit_run()) {
            result.stopped = true;
            return result;
        }
        first += n;
    }
    return result;
}

}  // namespace kxboard
