#include "tests/toolkit/fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace toolkit_test {

std::vector<std::string> reported;
int pauses = 0;
void (*on_pause)(int) = nullptr;

static void record_error(const char* format, ...) {
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    reported.emplace_back(text);
}

// What release_at_pause is to run, and at which pause.
static std::function<void()> g_release;
static int g_release_at = 0;  // 0: the next pause

static void count_pause(unsigned) {
    ++pauses;
    if (on_pause) on_pause(pauses);
}

void BoardTest::SetUp() {
    reported.clear();
    pauses = 0;
    on_pause = nullptr;
    datafile_error = record_error;
    dos::set_delay_hook(count_pause);
    share_installed = 1;
    std::strcpy(SYSPATH, dos_dir().c_str());
    ASSERT_TRUE(set_nodepath((dir.dos() + "\\NODE1").c_str()));
    test_support::make_dir(host("MWORK"));
    test_support::make_dir(host("NODE1/NWORK"));
}

void BoardTest::TearDown() {
    sysdat1.close(), sysdat2.close(), node.close(), users.close(), usersidx.close();
    aliasidx.close(), usersspm.close(), usersspf.close(), mconf.close(), network.close();
    mhdr.close(), farea.close(), doorstmp.close(), whoson.close(), events.close();
    datafile_error = fatal_error;
    dos::set_delay_hook(nullptr);
    on_pause = nullptr;
    g_release = nullptr;
}

std::string BoardTest::reported_path(const std::string& dos_name) const {
    return test_support::upper(dos_dir() + dos_name);
}

static int take_lock(int fd, long offset, long length, bool classic, short type) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = offset;
    region.l_len = length;
    return ::fcntl(fd, classic ? F_SETLK : F_OFD_SETLK, &region);
}

LockHolder::LockHolder(const std::string& path, long offset, long length, bool classic)
    : peer_([=](test_support::Peer& self) {
          int fd = ::open(path.c_str(), O_RDWR);
          if (fd < 0 || take_lock(fd, offset, length, classic, F_WRLCK) != 0) {
              self.signal('n');
              return 1;
          }
          self.signal('y');
          self.wait_go();
          take_lock(fd, offset, length, classic, F_UNLCK);
          ::close(fd);
          return 0;
      }) {
    held_ = peer_.wait_signal() == 'y';
}

void LockHolder::release() {
    if (released_) return;
    released_ = true;
    peer_.go();
    peer_.join();
}

void release_at_pause(int pause_number, std::function<void()> release) {
    g_release = std::move(release);
    g_release_at = pause_number;
    on_pause = [](int n) {
        if (g_release_at != 0 && n != g_release_at) return;
        const std::function<void()> release = std::move(g_release);
        g_release = nullptr;
        on_pause = nullptr;
        release();
    };
}

void release_at_next_pause(LockHolder& holder) { release_at_pause(holder, 0); }

DenyWriteHolder::DenyWriteHolder(const std::string& dos_path)
    : peer_([=](test_support::Peer& self) {
          dos::Stream* stream = dos::fsopen(dos_path.c_str(), "rb", dos::SH_DENYWR);
          self.signal(stream ? 'y' : 'n');
          self.wait_go();
          if (stream) dos::fclose(stream);
          self.signal('r');
          return 0;
      }) {
    held_ = peer_.wait_signal() == 'y';
}

void DenyWriteHolder::release() {
    if (released_) return;
    released_ = true;
    peer_.go();
    peer_.wait_signal();
}

bool region_free(const std::string& path, long offset, long length) {
    test_support::Peer probe([=](test_support::Peer&) {
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 2;
        return take_lock(fd, offset, length, false, F_WRLCK) == 0 ? 0 : 1;
    });
    return probe.join() == 0;
}

std::string user_record(const std::string& name, int level, char fill) {
    std::string bytes(1024, fill);
    std::memcpy(bytes.data(), name.c_str(), name.size() + 1);
    bytes[408] = static_cast<char>(level & 0xFF);
    bytes[409] = static_cast<char>((level >> 8) & 0xFF);
    return bytes;
}

}  // namespace toolkit_test
