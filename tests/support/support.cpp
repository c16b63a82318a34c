/*
 * Gives tests scratch directories, whole-file access and child processes. A Peer is forked and
 * goes on in the test's own code, exchanging single bytes with the test over two pipes; PeerHold
 * builds on it an exchange of take, report, wait and let go. run_helper instead executes the
 * binary again, passing the helper's name and argument in the environment, where helper_requested
 * finds them.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace test_support {

namespace {

// A directory /tmp/KXT and six capitals or digits, made anew (mode 0700).
std::string make_capitals_dir() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    // sizeof counts the closing NUL, so the last index is two less: 37 - 2 = 35, the digit 9.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string path = "/tmp/KXT";
        for (int i = 0; i < 6; ++i) path += kAlphabet[pick(source)];
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        // Only a name already taken is worth another draw; another error, such as a missing /tmp,
        // would just repeat.
        if (errno != EEXIST) break;
    }
    return {};
}

}  // namespace

TempDir::TempDir(Spelling spelling) {
    char pattern[] = "/tmp/kxtXXXXXX";
    const char* made = spelling == Spelling::capitals ? nullptr : ::mkdtemp(pattern);
    path_ = spelling == Spelling::capitals ? make_capitals_dir() : made != nullptr ? made : "";
    if (path_.empty()) {
        ADD_FAILURE() << "cannot make a directory in /tmp: " << std::strerror(errno);
        return;
    }
    removal_.set(path_);
}

std::string TempDir::dos() const { return dos_of(path_); }

std::string dos_of(const std::string& host) {
    std::string text = "C:" + host;
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened reads as empty, with no test failure raised.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code no_size;  // not a regular file
    const std::uintmax_t size = std::filesystem::file_size(path, no_size);
    std::string bytes(no_size ? 0 : static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // What lies past the size seen: a file that grew meanwhile, or a pipe's.
    char more[65536];
    while (in.read(more, sizeof more) || in.gcount() > 0) bytes.append(more, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool leases_granted(const std::string& dir) {
    const std::string probe = dir + "/LEASE.TRY";
    // O_EXCL makes sure the probe is a new file, which no one else has open; when it cannot be
    // made the answer is false.
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (granted) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return granted;
}

void make_dir(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) ADD_FAILURE() << "cannot create " << path;
}

struct flock lock_region(short type, off_t start, off_t length) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = start;
    region.l_len = length;
    return region;
}

static bool write_byte(int fd, char c) {
    for (;;) {
        ssize_t n = ::write(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

static char read_byte(int fd) {
    for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        // End of file and errors both come back as 0, so 0 is no use as a signal byte.
        return 0;
    }
}

Peer::Peer(std::function<int(Peer&)> body) {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    // Text left in stdio buffers would be copied into the child and come out twice if both
    // processes flushed it.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        return;
    }
    if (pid_ == 0) {
        ::close(to_child_[1]);
        ::close(to_parent_[0]);
        // The child works on its own copy of the Peer and ends at the _exit below, so it does not
        // run on into the rest of the test.
        int status = body(*this);
        ::_exit(status);  // no exit handlers or teardown of the test process
    }
    ::close(to_child_[0]);
    ::close(to_parent_[1]);
    // Marked closed so that the destructor does not close them again. Having dropped its copy of
    // the child's write end, the parent can see end of file in wait_signal() once the child is
    // gone.
    to_child_[0] = to_parent_[1] = -1;
}

Peer::~Peer() {
    // Joining comes before closing the read end, so that a child still sending a signal does not
    // write to a pipe without a reader.
    if (pid_ > 0) join();
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]})
        if (fd >= 0) ::close(fd);
}

void Peer::signal(char c) { write_byte(to_parent_[1], c); }
char Peer::wait_go() { return read_byte(to_child_[0]); }
char Peer::wait_signal() { return read_byte(to_parent_[0]); }
void Peer::go(char c) { write_byte(to_child_[1], c); }

int Peer::join() {
    if (pid_ <= 0) return -1;
    if (to_child_[1] >= 0) {  // a child still waiting for a go sees EOF
        ::close(to_child_[1]);
        to_child_[1] = -1;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A second join, the destructor's included, now returns -1 at once instead of waiting for a
    // pid already reaped.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PeerHold::PeerHold(const std::function<std::function<void()>()>& take)
    : peer_([take](Peer& self) {
          const std::function<void()> let_go = take();
          self.signal(let_go ? 'y' : 'n');
          // A go byte and the end of the pipe both end this wait, so a PeerHold destroyed without
          // release() still has its child let go.
          self.wait_go();
          if (let_go) let_go();
          self.signal('r');
          return let_go ? 0 : 1;
      }) {
    // Blocks until take has finished in the child, so held() is settled once the constructor
    // returns. A child that dies first gives 0, which counts as not held.
    held_ = peer_.wait_signal() == 'y';
}

void PeerHold::release() {
    if (released_) return;
    released_ = true;
    peer_.go();
    peer_.wait_signal();
    peer_.join();
}

namespace {

constexpr const char* kHelperVar = "KX_TEST_HELPER";
constexpr const char* kArgVar = "KX_TEST_HELPER_ARG";

}  // namespace

HelperRun run_helper(const std::string& name, const std::string& arg, const std::function<void()>& in_child) {
    // The status stays -1 when the set-up or the wait fails, the same value as for a helper ended
    // by a signal.
    HelperRun run{-1, {}};
    char self[4096];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    int out[2];
    if (len <= 0 || ::pipe(out) != 0) return run;
    self[len] = '\0';
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        ::close(out[0]);
        ::dup2(out[1], 1);
        ::close(out[1]);
        // Standard output is already the pipe here, so whatever in_child writes to descriptor 1
        // also lands in run.out.
        if (in_child) in_child();
        ::setenv(kHelperVar, name.c_str(), 1);
        ::setenv(kArgVar, arg.c_str(), 1);
        // If the exec fails, the child exits with 98 and the caller sees that as the status.
        char* argv[] = {self, nullptr};
        ::execv(self, argv);
        ::_exit(98);
    }
    ::close(out[1]);
    char buf[512];
    // The pipe is drained before waitpid: a helper that filled it would block in its write and
    // never exit.
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) run.out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool helper_requested(std::string& name, std::string& arg) {
    const char* requested = std::getenv(kHelperVar);
    // Without the variable this is an ordinary test run, and name and arg are left untouched.
    if (requested == nullptr) return false;
    const char* given = std::getenv(kArgVar);
    name = requested;
    arg = given == nullptr ? "" : given;
    return true;
}

}  // namespace test_support
