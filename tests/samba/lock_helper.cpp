// samba_lock_helper OPERATION [ARGS]: runs one operation of the tool or the
// toolkit on the board of KX_GRD10.CFG in the current directory, for the
// file-server test (samba_test.py), and holds every lock it takes until the
// test says so. Each lock, once had, is told on standard output as
//   LOCK <R|W> <host path> <offset> <length>
// and held until a line arrives on standard input (or it ends). Before the
// operation, RECORD <name> <offset> <length> names the record lock the test
// looks for; after it, DONE <result>.
//
// Operations:
//   level-change                the tool's level change (the tool's code, in this process)
//   count                       the message counts of conference 1 raised by one
//   whoson-put NODE TEXT        TEXT put into the who's-on queue of NODE
//   index-claim NAME NUMBER     an entry for NAME claimed in USERS.IDX
//   deny-write PATH             PATH (host) opened deny-write as a locked stream; held until a line
//   copy SOURCE DESTINATION     the toolkit's file copy (host paths)
//   write PATH OFFSET TEXT      TEXT written at OFFSET of PATH (host): one open with full sharing, a locked write
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kxboard/board/counters.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/whoson.h>
#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tool/config.h"
#include "tool/run.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/file_copy.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(3);
        done += static_cast<std::size_t>(n);
    }
}

// Until a line end or the end of standard input.
void wait_for_go() {
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return;
    }
}

std::string path_of_fd(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
}

int held_lock(int fd, int command, struct flock* lock) {
    const short type = lock->l_type;
    const off_t start = lock->l_start, length = lock->l_len;
    const int rc = dos::sys::real.fcntl_lock(fd, command, lock);
    const bool setting = command == F_SETLK || command == F_OFD_SETLK;
    if (rc == 0 && setting && type != F_UNLCK) {
        say(std::string("LOCK ") + (type == F_WRLCK ? "W " : "R ") + path_of_fd(fd) + " " + std::to_string(start) +
            " " + std::to_string(length));
        wait_for_go();
    }
    return rc;
}

void record(const char* name, long offset, long length) {
    say(std::string("RECORD ") + name + " " + std::to_string(offset) + " " + std::to_string(length));
}

dos::Stream* open_host(const char* host, const char* mode, int share) {
    char dos_path[512];
    if (!dos::dos_path_of(host, dos_path, sizeof dos_path)) return nullptr;
    return shared_open(dos_path, mode, share);
}

int usage() {
    std::fputs("usage: samba_lock_helper level-change | count | whoson-put NODE TEXT | index-claim NAME NUMBER |\n"
               "       deny-write PATH | copy SOURCE DESTINATION | write PATH OFFSET TEXT\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string op = argv[1];
    detect_share();

    if (op == "deny-write" && argc == 3) {
        dos::sys::table.fcntl_lock = held_lock;
        dos::Stream* stream = open_host(argv[2], "rb", dos::SH_DENYWR);
        say(std::string("DONE ") + (stream ? "open" : "refused"));
        if (stream) dos::fclose(stream);
        return stream ? 0 : 1;
    }
    if (op == "copy" && argc == 4) {
        char source[512], destination[512];
        if (!dos::dos_path_of(argv[2], source, sizeof source) || !dos::dos_path_of(argv[3], destination, sizeof destination))
            return 1;
        dos::sys::table.fcntl_lock = held_lock;
        const int rc = copy_file(source, destination);
        say("DONE " + std::to_string(rc));
        return rc == 0 ? 0 : 1;
    }
    if (op == "write" && argc == 5) {
        // One attempt: a refusal is the finding, not a reason to wait.
        char dos_path[512];
        dos::Stream* stream = dos::dos_path_of(argv[2], dos_path, sizeof dos_path)
                                  ? dos::fsopen(dos_path, "r+b", dos::SH_DENYNO)
                                  : nullptr;
        if (!stream) {
            say("DONE refused " + std::to_string(dos::error_number()));
            return 1;
        }
        const std::size_t length = std::strlen(argv[4]);
        const bool written = dos::fseek(stream, static_cast<std::int32_t>(std::atol(argv[3])), dos::FROM_START) == 0 &&
                             locked_write(argv[4], static_cast<std::uint16_t>(length), 1, stream) == 1;
        const bool closed = dos::fclose(stream) == 0;
        say(std::string("DONE ") + (written && closed ? "written" : "failed"));
        return written && closed ? 0 : 1;
    }

    // The board operations: the board of KX_GRD10.CFG, opened as a run does.
    read_config();
    if (!toolkit_startup()) return 2;
    if (op == "level-change" && argc == 2) {
        // Record 1 is at the old level: the scan holds its first block exclusively.
        struct stat file;
        if (::stat("bbs/MWORK/USERS.DAT", &file) != 0) return 2;
        const long in_block = std::min<long>(file.st_size / static_cast<long>(sizeof(USERSDATA)), kScanBlock);
        record("MWORK/USERS.DAT", 0, in_block * static_cast<long>(sizeof(USERSDATA)));
        dos::sys::table.fcntl_lock = held_lock;
        say("DONE " + std::to_string(change_levels()));
        return 0;
    }
    if (op == "count" && argc == 2) {
        // The sample board has no conference records: counted as a board of one conference.
        if (mconf_count == 0) mconf_count = 1;
        record("MWORK/USERS.SPM", 0, sizeof(USERSSUPMESSAGES));
        dos::sys::table.fcntl_lock = held_lock;
        adjust_conference_counts(1, 1);
        say("DONE " + std::to_string(usersspm.records()));
        return 0;
    }
    if (op == "whoson-put" && argc == 4) {
        const auto n = static_cast<std::int16_t>(std::atoi(argv[2]));
        whoson.open_standard();
        if (!whoson.extend(n)) return 1;  // the sample board's queue file starts empty
        record("MWORK/WHOSON.DAT", (n - 1L) * static_cast<long>(sizeof(WHOSONDATA)), sizeof(WHOSONDATA));
        dos::sys::table.fcntl_lock = held_lock;
        say("DONE " + std::to_string(whoson_puts(whoson, n, argv[3])));
        return 0;
    }
    if (op == "index-claim" && argc == 4) {
        record("MWORK/USERS.IDX", static_cast<long>(name_hash(argv[2])) * static_cast<long>(sizeof(USERSINDEX)),
               sizeof(USERSINDEX));
        dos::sys::table.fcntl_lock = held_lock;
        say("DONE " + std::to_string(usersidx.add(argv[2], std::atoi(argv[3]))));
        return 0;
    }
    return usage();
}
