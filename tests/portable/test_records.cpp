// Record files and the level change, with peers holding record locks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <kxboard/platform/dos.h>
#include "tests/portable/support.h"
#include "tests/support/core.h"
#include "tool/config.h"
#include "tool/run.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

using portable::Peer;
using portable::read_file;
using portable::run_peer;
using portable::TempDir;
using portable::touch;
using portable::wait_for;
using portable::write_file;
using test_support::upper;
using test_support::user_record;

constexpr std::size_t kUser = sizeof(USERSDATA);


int level_at(const std::string& file, int n) {
    USERSDATA user;
    std::memcpy(&user, file.data() + (n - 1) * kUser, kUser);
    return user.security_level;
}

// args: record file, record number, level to store, signal dir. Locks the
// record, says "held", waits for "go", stores the level in the record
// while still holding it, lets go and says "released".
PORTABLE_PEER(hold_record) {
    dos::Stream* s = dos::fsopen(args[0].c_str(), "r+b", dos::SH_DENYNO);
    if (s == nullptr) return 10;
    const auto offset = static_cast<std::uint32_t>((std::atoi(args[1].c_str()) - 1) * kUser);
    if (dos::lock(dos::fileno(s), offset, kUser) != 0) return 11;
    const std::string dir = args[3];
    touch(dir + "/held");
    if (!wait_for(dir + "/go")) return 12;
    const std::string changed = user_record("Changed By Peer", std::atoi(args[2].c_str()));
    if (dos::fseek(s, static_cast<std::int32_t>(offset), dos::FROM_START) != 0 ||
        dos::fwrite(changed.data(), kUser, 1, s) != 1)
        return 13;
    dos::unlock(dos::fileno(s), offset, kUser);
    dos::fclose(s);
    touch(dir + "/released");
    return 0;
}

// The pause of a retry, in whichever process waits for the peer: lets the
// peer go on the first pause and waits until it has let go.
std::string g_signals;
int g_pauses = 0;
void release_peer_on_pause(unsigned) {
    if (++g_pauses == 1) {
        touch(g_signals + "/go");
        wait_for(g_signals + "/released");
    }
}

std::vector<std::string> g_reported;
void record_report(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    g_reported.push_back(test_support::message_text(format, args));
    va_end(args);
}

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        detect_share();
        g_reported.clear();
        g_pauses = 0;
        g_signals = signals.path().string();
        datafile_error = record_report;
        dos::set_delay_hook(release_peer_on_pause);
        path = dir.dos("USERS.DAT");
        write_file(dir.file("USERS.DAT"), user_record("First", 10) + user_record("Second", 20) + user_record("Third", 30));
    }
    void TearDown() override {
        datafile_error = fatal_error;
        dos::set_delay_hook(nullptr);
    }
    std::unique_ptr<Peer> holder(int record, int level) {
        auto peer = std::make_unique<Peer>(
            "hold_record", std::vector<std::string>{path, std::to_string(record), std::to_string(level), g_signals});
        EXPECT_TRUE(wait_for(signals.file("held")));
        return peer;
    }

    TempDir dir;
    TempDir signals;
    std::string path;
    DATAFILE<USERSDATA> file;
};

TEST_F(Records, RecordsAreReadWrittenAndAppendedInPlace) {
    file.open(path.c_str());
    ASSERT_EQ(file.is_open, 1);
    EXPECT_EQ(file.records(), 3);
    file.read(2);
    EXPECT_STREQ(file.record.user_name, "Second");
    file.record.security_level = 25;
    file.write(2);
    std::strcpy(file.record.user_name, "Fourth");
    file.write(4);  // right after the last
    EXPECT_EQ(file.records(), 4);
    file.write(6);  // would leave a hole
    file.read(9);
    file.close();
    const std::string reported = upper(portable::dos_of(dir.file("USERS.DAT")));  // as the record file keeps it
    EXPECT_EQ((std::vector<std::string>{"Unable to write: " + reported, "Unable to read: " + reported}), g_reported);

    const std::string bytes = read_file(dir.file("USERS.DAT"));
    ASSERT_EQ(bytes.size(), 4 * kUser);
    EXPECT_EQ(level_at(bytes, 1), 10);
    EXPECT_EQ(level_at(bytes, 2), 25);
    EXPECT_EQ(bytes.substr(3 * kUser, 6), "Fourth");
}

TEST_F(Records, AnUpdateWaitsForThePeersLockAndSeesItsChange) {
    auto peer = holder(2, 77);
    file.open(path.c_str());
    int seen = 0;
    const bool written = file.update(2, [&seen](USERSDATA& user) {
        seen = user.security_level;
        user.security_level = static_cast<std::int16_t>(seen + 1);
        return true;
    });
    file.close();
    EXPECT_EQ(peer->join(), 0);
    EXPECT_TRUE(written);
    EXPECT_GE(g_pauses, 1);
    EXPECT_EQ(seen, 77);  // read under the lock, after the peer's write
    EXPECT_EQ(level_at(read_file(dir.file("USERS.DAT")), 2), 78);
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(Records, AReadWaitsForThePeersLock) {
    auto peer = holder(3, 55);
    file.open(path.c_str());
    file.read(3);
    file.close();
    EXPECT_EQ(peer->join(), 0);
    EXPECT_GE(g_pauses, 1);
    EXPECT_STREQ(file.record.user_name, "Changed By Peer");
    EXPECT_EQ(file.record.security_level, 55);
}

// ---------------------------------------------------------------- the level change

// args: board dir (host path), work dir. A board like the sample board:
// system files, one node, the user base.
PORTABLE_PEER(make_board) {
    const std::filesystem::path board = args[0];
    std::filesystem::create_directories(board / "MWORK");
    std::filesystem::create_directories(board / "NODE1");
    detect_share();
    const std::string sys = portable::dos_of(board);
    std::strcpy(SYSPATH, (sys + "\\").c_str());
    sysdat1.create_default();
    if (!set_nodepath((sys + "\\NODE1").c_str())) return 40;
    sysdat2.create_default();
    node.create_default();
    users.open_standard();
    const struct {
        const char* name;
        int level;
    } people[] = {{"Night Owl", 10}, {"Byte Rider", 20}, {"Modem Mole", 30}, {"Echo Walker", 10}};
    std::int32_t n = 0;
    for (const auto& p : people) {
        std::memset(&users.record, 0, sizeof users.record);
        std::strcpy(users.record.user_name, p.name);
        users.record.security_level = static_cast<std::int16_t>(p.level);
        prepare_user_record(users.record);
        users.write(++n);
    }
    users.close();
    write_file(std::filesystem::path(args[1]) / "KX_GRD10.CFG", sys + "\r\n10\r\n20\r\n");
    return 0;
}

// args: work dir, signal dir. The tool's main in the work directory, with
// the retry pause releasing the record peer.
PORTABLE_PEER(level_change) {
    std::filesystem::current_path(args[0]);
    g_signals = args[1];
    dos::set_delay_hook(release_peer_on_pause);
    read_config();
    if (!toolkit_startup()) dos::exit(1);
    dos::exit(change_levels());
}

TEST_F(Records, TheLevelChangeWaitsForANodesLockAndTakesItsChange) {
    const auto board = dir.file("BBS");
    ASSERT_EQ(run_peer("make_board", {board.string(), dir.path().string()}), 0);
    path = portable::dos_of(board / "MWORK" / "USERS.DAT");
    const std::string before = read_file(board / "MWORK" / "USERS.DAT");
    ASSERT_EQ(before.size(), 4 * kUser);

    // A node holds record 3 and lowers its level to the old level meanwhile.
    auto peer = holder(3, 10);
    EXPECT_EQ(run_peer("level_change", {dir.path().string(), g_signals}), 0);
    EXPECT_EQ(peer->join(), 0);

    const std::string after = read_file(board / "MWORK" / "USERS.DAT");
    ASSERT_EQ(after.size(), 4 * kUser);
    const int expected[] = {20, 20, 20, 20};
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(level_at(after, n), expected[n - 1]) << n;
    EXPECT_EQ(after.substr(2 * kUser, 15), "Changed By Peer");
    EXPECT_EQ(after.substr(kUser, kUser), before.substr(kUser, kUser));  // not at the old level: untouched

    const std::string log = read_file(dir.file("KX_GRD10.LOG"));
    EXPECT_NE(log.find("Night Owl"), std::string::npos);
    EXPECT_NE(log.find("Changed By Peer"), std::string::npos);
    EXPECT_NE(log.find("Echo Walker"), std::string::npos);
    EXPECT_EQ(log.find("Byte Rider"), std::string::npos);
    EXPECT_EQ(log.find('\n', 0), log.find("\r\n", 0) + 1);  // DOS text
}

}  // namespace
