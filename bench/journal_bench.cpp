// The undo journal's cost to the tool, as whole processes on a small
// generated board: a run's time with a 22 MB and a 216 MB journal beside it
// against the same run with none (the floor), and the peak memory of --undo -n over a
// run of 1,000,000 record lines against one of 10. Both ratios should stay
// near 1.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) die(path);
}

struct Pass {
    double seconds;
    long peak_kb;  // ru_maxrss: the tool's, or the spawning copy's when larger
    int status;
};

Pass tool_pass(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(KX_GRD10_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, KX_GRD10_PATH, &actions, &attributes, argv.data(), environ) != 0) die("posix_spawn");
    int status = 0;
    struct rusage usage;
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string run_line(long n, const std::string& board) {
    return "run " + std::to_string(n) + " 2026-12-24 06:40:12 from 10 to 20 in " + board + "\r\n";
}

// Runs of 100 record lines with all kept bytes, each undone, to bytes.
void write_long_journal(const std::string& path, const std::string& board, std::size_t bytes) {
    std::string kept;
    char hex[3];
    for (int i = 0; i < 566; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", (i * 7 + 3) % 255 + 1);
        kept += hex;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) die(path);
    std::size_t written = 0;
    for (long n = 1; written < bytes; ++n) {
        std::string block = run_line(n, board);
        for (int r = 1; r <= 100; ++r)
            block += "record " + std::to_string(r) + " was 10 now 20 keep " + kept + " name User " + std::to_string(r) + "\r\n";
        block += "undone " + std::to_string(n) + " 2026-12-24 06:50:00\r\n";
        if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) die(path);
        written += block.size();
    }
    if (std::fclose(f) != 0) die(path);
}

// One run of records record lines, not undone; written as it goes, so
// that the benchmark stays small beside the tool it measures.
void write_one_run(const std::string& path, const std::string& board, long records) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) die(path);
    const std::string first = run_line(1, board);
    std::fputs(first.c_str(), f);
    for (long r = 0; r < records; ++r) std::fprintf(f, "record %ld was 10 now 20 keep - name U%ld\r\n", r % 32 + 1, r);
    if (std::fclose(f) != 0) die(path);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 11;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    char pattern[] = "/tmp/kxjb.XXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string dir = pattern;
    ::mkdir((dir + "/bbs").c_str(), 0755);
    ::mkdir((dir + "/bbs/MWORK").c_str(), 0755);
    std::string sysdat1(4096, '\0');
    std::memcpy(&sysdat1[81], "Bench Board", 11);
    write_file(dir + "/bbs/SYSDAT1.DAT", sysdat1);
    std::string users;
    for (int n = 0; n < 32; ++n) {
        std::string user(1024, '\0');
        std::snprintf(&user[0], 408, "User %d", n + 1);
        user[408] = 5;
        users += user;
    }
    write_file(dir + "/bbs/MWORK/USERS.DAT", users);
    const std::string board = bench::dos_path(dir) + "\\bbs\\";
    const std::string journal = dir + "/KX_GRD10.UND";

    // A run that changes nobody: start-up, the scan and the journal's end.
    write_file(dir + "/KX_GRD10.CFG", board + "\r\n999\r\n998\r\n");
    auto median_run = [&](const char* what) {
        std::vector<double> seconds;
        for (int i = 0; i < runs; ++i) {
            const Pass pass = tool_pass(dir, {});
            if (pass.status != 0) die(std::string("the run with ") + what + " ended with " + std::to_string(pass.status));
            seconds.push_back(pass.seconds);
        }
        return bench::median(seconds);
    };
    ::unlink(journal.c_str());
    ::sync();
    const double floor = median_run("no journal");
    for (const std::size_t megabytes : {22u, 216u}) {
        write_long_journal(journal, board, megabytes * 1000u * 1000u);
        ::sync();  // its writing-out would otherwise slow the runs' own writes
        struct stat st;
        ::stat(journal.c_str(), &st);
        const double with_journal = median_run("a long journal");
        std::printf("run, median of %d: no journal %.1f ms, %.0f MB journal %.1f ms: ratio %.2f\n", runs,
                    floor * 1e3, static_cast<double>(st.st_size) / 1e6, with_journal * 1e3, with_journal / floor);
    }

    // --undo -n over a short and a long run: memory for one record at a time.
    write_file(dir + "/KX_GRD10.CFG", board + "\r\n10\r\n20\r\n");
    write_one_run(journal, board, 10);
    const Pass small = tool_pass(dir, {"--undo", "-n"});
    write_one_run(journal, board, 1000000);
    const Pass large = tool_pass(dir, {"--undo", "-n"});
    if (small.status != 0 || large.status != 0) die("--undo -n failed");
    std::printf("--undo -n peak memory: run of 10 records %ld KB, run of 1000000 records %ld KB: ratio %.2f "
                "(%.2f s)\n",
                small.peak_kb, large.peak_kb, static_cast<double>(large.peak_kb) / static_cast<double>(small.peak_kb),
                large.seconds);
    std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
