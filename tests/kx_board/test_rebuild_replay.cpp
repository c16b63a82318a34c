// A power cut at any point of a rebuild of the name index: the rebuild's
// calls that reach the disk (writes, commits of files and of directories,
// creates, renames, removals) recorded through the system-call table, then
// every prefix of them replayed as the disk may keep it, and the next
// start's roll-forward run over it. The index must be the old table or the
// new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/index_roll.h>
#include <kxboard/board/name_index.h>
#include "kx_board/commands.h"
#include "platform/syscalls.h"
#include "tests/support/recorded_disk.h"
#include "tests/support/support.h"
#include "tests/tool/board.h"

using namespace kxboard;

namespace {

using test_support::files_under;
using test_support::Files;
using test_support::read_file;
using test_support::write_file;

constexpr std::size_t kTableBytes = 65521 * 65;

// One call that reaches the disk. Data (a write) is kept by a commit of
// its file; a name (a create, a rename, a removal) by a commit of its
// directory.
struct Op {
    enum Kind { write, commit, create, rename, remove } kind;
    std::string path, to;  // under the board's directory
    off_t offset = 0;
    std::string bytes;
};

std::vector<Op> g_ops;
std::string g_root;

std::string relative(const std::string& path) { return test_support::below(g_root, path); }
std::string path_of(int fd) { return test_support::path_of_fd(g_root, fd); }
std::string whole(int dir, const char* path) {
    if (path[0] == '/') return relative(path);
    char cwd[4096];
    const std::string base = dir == AT_FDCWD ? (::getcwd(cwd, sizeof cwd) ? cwd : "") : g_root + "/" + path_of(dir);
    return relative(base + "/" + path);
}

// The files there, by path: one first written or committed that is not
// was created by the rebuild, and its create is noted before that call (the
// rebuild writes each file it makes right after its open).
std::map<std::string, bool> g_known;
void note_create_of(const std::string& path) {
    if (path.empty() || g_known.count(path) != 0) return;
    g_known[path] = true;
    g_ops.push_back({Op::create, path, "", 0, ""});
}

ssize_t noted_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    const ssize_t written = dos::sys::real.pwrite(fd, buffer, n, offset);
    const std::string path = path_of(fd);
    note_create_of(path);
    if (written > 0 && !path.empty())
        g_ops.push_back({Op::write, path, "", offset, std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(written))});
    return written;
}
ssize_t noted_write(int fd, const void* buffer, size_t n) {
    const ssize_t written = dos::sys::real.write(fd, buffer, n);
    const std::string path = path_of(fd);
    note_create_of(path);
    if (written > 0 && !path.empty())
        g_ops.push_back({Op::write, path, "", ::lseek(fd, 0, SEEK_CUR) - written,
                         std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(written))});
    return written;
}
int noted_fdatasync(int fd) {
    const std::string path = path_of(fd);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) note_create_of(path);
    if (!path.empty()) g_ops.push_back({Op::commit, path, "", 0, ""});
    return dos::sys::real.fdatasync(fd);
}
int noted_rename(const char* from, const char* to) {
    const int rc = dos::sys::real.rename(from, to);
    if (rc == 0) {
        g_ops.push_back({Op::rename, whole(AT_FDCWD, from), whole(AT_FDCWD, to), 0, ""});
        g_known[whole(AT_FDCWD, to)] = true;
    }
    return rc;
}
int noted_unlink(const char* path) {
    const std::string name = whole(AT_FDCWD, path);
    const int rc = dos::sys::real.unlink(path);
    if (rc == 0) g_ops.push_back({Op::remove, name, "", 0, ""});
    return rc;
}

std::string parent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The disk as a power cut leaves it after `prefix` calls: every write
// committed since in its file, every name committed by its directory; of
// the rest, the names and the data kept as `keep_names` and `keep_data`
// say (none or all), or the one write numbered `only_write`, or the first
// half of write w alone when only_write is -w - 2 (a write the cut tore).
Files replay(const Files& before, const std::vector<Op>& ops, std::size_t prefix, bool keep_names, bool keep_data,
             long only_write) {
    // Names first: which name holds which file (by the file's first name).
    Files disk = before;
    std::map<std::string, std::string> contents;  // file id -> bytes, all writes applied
    std::map<std::string, std::string> durable;   // file id -> bytes on the disk
    std::map<std::string, std::string> name_of;   // name -> file id, as the calls left it
    for (const auto& [path, bytes] : before) {
        contents[path] = durable[path] = bytes;
        name_of[path] = path;
    }
    std::map<std::string, std::string> durable_names = name_of;
    std::vector<const Op*> pending_names;
    std::map<std::string, std::vector<std::size_t>> pending_writes;  // file id -> op numbers
    auto apply_bytes = [](std::string& file, const Op& op) { test_support::write_at(file, op.offset, op.bytes); };
    auto apply_name = [](std::map<std::string, std::string>& names, const Op& op) {
        if (op.kind == Op::create) names[op.path] = op.path;
        if (op.kind == Op::rename && names.count(op.path)) {
            names[op.to] = names[op.path];
            names.erase(op.path);
        }
        if (op.kind == Op::remove) names.erase(op.path);
    };
    for (std::size_t i = 0; i < prefix; ++i) {
        const Op& op = ops[i];
        if (op.kind == Op::write) {
            const std::string id = name_of.count(op.path) ? name_of[op.path] : op.path;
            apply_bytes(contents[id], op);
            pending_writes[id].push_back(i);
        } else if (op.kind == Op::commit) {
            if (name_of.count(op.path)) {  // a file: its writes are kept
                const std::string id = name_of[op.path];
                for (const std::size_t w : pending_writes[id]) apply_bytes(durable[id], ops[w]);
                pending_writes[id].clear();
            } else {  // a directory: the names in it are kept
                std::vector<const Op*> still;
                for (const Op* p : pending_names) {
                    if (parent(p->path) == op.path || parent(p->to) == op.path) apply_name(durable_names, *p);
                    else still.push_back(p);
                }
                pending_names.swap(still);
            }
        } else {
            apply_name(name_of, op);
            pending_names.push_back(&op);
        }
    }
    std::map<std::string, std::string> names = durable_names;
    if (keep_names)
        for (const Op* p : pending_names) apply_name(names, *p);
    for (const auto& [id, numbers] : pending_writes)
        for (const std::size_t w : numbers) {
            if (keep_data || static_cast<long>(w) == only_write) apply_bytes(durable[id], ops[w]);
            if (-static_cast<long>(w) - 2 == only_write) {  // cut in two: its first half on the disk
                Op half = ops[w];
                half.bytes.resize(half.bytes.size() / 2);
                apply_bytes(durable[id], half);
            }
        }
    disk.clear();
    for (const auto& [name, id] : names) disk[name] = durable[id];
    return disk;
}

// The rebuild of a board whose index holds every name at another number,
// in a child, its calls recorded.
std::vector<Op> recorded_rebuild(const std::string& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(root.c_str()) != 0) ::_exit(120);
        char cwd[4096];
        g_root = ::getcwd(cwd, sizeof cwd) ? cwd : root;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(g_root))
            if (entry.is_regular_file()) g_known[relative(entry.path().string())] = true;
        if (!set_syspath((test_support::dos_of(g_root) + "\\bbs").c_str())) ::_exit(121);
        dos::sys::table.pwrite = noted_pwrite;
        dos::sys::table.write = noted_write;
        dos::sys::table.fdatasync = noted_fdatasync;
        dos::sys::table.rename = noted_rename;
        dos::sys::table.unlink = noted_unlink;
        const int status = rebuild_index(options{});
        dos::sys::table = dos::sys::real;
        std::string out;
        for (const Op& op : g_ops)
            test_support::pack_call(out, {std::to_string(op.kind), op.path, op.to, std::to_string(op.offset)}, op.bytes);
        write_file(root + "/../ops", out);
        ::_exit(status);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string in = read_file(root + "/../ops");
    std::vector<Op> ops;
    for (test_support::RecordedCall& call : test_support::unpack_calls(in, 4))
        ops.push_back({static_cast<Op::Kind>(std::stoi(call.fields[0])), call.fields[1], call.fields[2],
                       std::stoll(call.fields[3]), std::move(call.bytes)});
    return ops;
}

// The next start over the disk: the roll-forward finished, in a child; the
// index it leaves.
std::string index_after_next_start(const std::string& root, const Files& disk) {
    test_support::put_files_under(root, disk);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 2) < 0) ::_exit(120);
        if (!set_syspath((test_support::dos_of(root) + "\\bbs").c_str())) ::_exit(121);
        if (!toolkit_startup()) ::_exit(122);
        ::_exit(finish_index_roll_forward(usersidx) == roll_forward::failed ? 1 : 0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    const std::string path = root + "/bbs/MWORK/USERS.IDX";
    return test_support::exists(path) ? read_file(path) : "";
}

std::string table(const std::vector<std::string>& names, std::size_t offset) {
    std::vector<index_name> entries;
    for (std::size_t i = 0; i < names.size(); ++i)
        entries.push_back({names[i].c_str(), static_cast<std::uint16_t>(i + offset)});
    std::vector<USERSINDEX> slots(65521);
    build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), slots.data());
    return std::string(reinterpret_cast<const char*>(slots.data()), kTableBytes);
}

TEST(RebuildPowerCut, AfterEveryPrefixTheIndexIsTheOldTableOrTheNew) {
    test_support::TempDir dir;
    const std::string root = dir.file("b");
    std::vector<std::string> names;
    for (int n = 1; n <= 2000; ++n) names.push_back("User " + std::to_string(n));
    const std::string old_table = table(names, 2), new_table = table(names, 1);
    std::filesystem::create_directories(root + "/bbs/MWORK");
    write_file(root + "/bbs/SYSDAT1.DAT", std::string(tool_test::kSysdat1Size, '\x5A'));
    std::string base;
    for (const std::string& name : names) {
        std::string record(tool_test::kUserSize, '\0');
        record.replace(0, name.size(), name);
        base += record;
    }
    write_file(root + "/bbs/MWORK/USERS.DAT", base);
    write_file(root + "/bbs/MWORK/USERS.IDX", old_table);
    write_file(root + "/bbs/MWORK/WHOSON.DAT", std::string(8192, '\0'));
    // Start-up makes the companions first: the board as the rebuild finds it.
    {
        const pid_t child = ::fork();
        if (child == 0) {
            if (!set_syspath((test_support::dos_of(root) + "\\bbs").c_str())) ::_exit(121);
            ::_exit(toolkit_startup() ? 0 : 1);
        }
        ::waitpid(child, nullptr, 0);
    }
    const Files before = files_under(root);
    const std::vector<Op> ops = recorded_rebuild(root);
    ASSERT_FALSE(ops.empty());
    ASSERT_TRUE(read_file(root + "/bbs/MWORK/USERS.IDX") == new_table);
    int states = 0, torn = 0, unkept = 0;
    for (std::size_t prefix = 0; prefix <= ops.size(); ++prefix) {
        std::vector<std::pair<bool, bool>> ways = {{false, false}, {true, true}, {true, false}, {false, true}};
        std::vector<long> singles = {-1};
        for (std::size_t w = 0; w < prefix; ++w)
            if (ops[w].kind == Op::write) {
                singles.push_back(static_cast<long>(w));
                singles.push_back(-static_cast<long>(w) - 2);
            }
        for (const auto& [names_kept, data_kept] : ways) {
            for (const long only : data_kept ? std::vector<long>{-1} : singles) {
                const Files disk = replay(before, ops, prefix, names_kept, data_kept, only);
                const std::string index = index_after_next_start(root, disk);
                ++states;
                if (index != old_table && index != new_table) {
                    ++torn;
                    ADD_FAILURE() << "prefix " << prefix << " of " << ops.size() << ": a torn index";
                }
                // The old table is on the disk as the backup before the new one goes in.
                const std::string backup = root + "/bbs/MWORK/USERSIDX.BAK";
                if (index == new_table && (!test_support::exists(backup) || read_file(backup) != old_table)) {
                    ++unkept;
                    ADD_FAILURE() << "prefix " << prefix << " of " << ops.size() << ": the new index without its backup";
                }
            }
        }
    }
    std::printf("%zu calls recorded, %d states replayed: %d torn indexes, %d without the old one kept\n", ops.size(),
                states, torn, unkept);
}

}  // namespace
