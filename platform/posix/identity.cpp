// A privileged run over a board that belongs to an ordinary account: that
// account's user, group and supplementary groups, taken for good.

#include "platform/posix/internal.h"

#include <grp.h>
#include <pwd.h>

#include <string>

namespace kxboard::dos::posix {

namespace {

// "bbs (uid 1000)", or "uid 1234" for a number without an account.
std::string account_words(uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    // The entry may sit in storage that the next lookup reuses, so the name is copied into the
    // returned string at once.
    if (pw == nullptr) return "uid " + std::to_string(uid);
    return std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
}

// Cuts the text to fit and ends it with a null: a 16-byte buffer keeps 15 characters. False means
// cut, or no room at all, and then out is untouched.
bool put(const std::string& text, char* out, std::size_t out_size) {
    if (out_size == 0) return false;
    const std::size_t n = text.size() < out_size - 1 ? text.size() : out_size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n == text.size();
}

// The error number comes in by value, read before the string work here can change errno.
int failed_step(const char* step, int e, char* why, std::size_t why_size) {
    put(std::string(step) + ": " + std::strerror(e), why, why_size);
    return -1;
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos {

using namespace kxboard::dos::posix;

// Gives 0 to stay as is, 1 with *account filled, or -1 with the reason in why; *account is written
// only for 1.
int owner_to_become(const char* const* dos_dirs, int count, Account* account, char* why, std::size_t why_size) {
    if (::geteuid() != 0) return 0;
    struct Owned {
        std::string path;
        uid_t uid;
        gid_t gid;
    };
    Owned first{};
    bool found = false;
    std::string owners;
    bool several = false;
    for (int i = 0; i < count; ++i) {
        char os_path[os::kPathBuffer];
        struct stat st;
        if (!os::map_path(dos_dirs[i], os_path, os::kPathRoom) || sys_stat(os_path, &st) != 0) continue;
        // Directories of user 0 have no say: owners 0, 1000, 0 give 1000.
        if (st.st_uid == 0) continue;
        if (!owners.empty()) owners += ", ";
        owners += std::string(os_path) + " to " + account_words(st.st_uid);
        if (!found) {
            first = {os_path, st.st_uid, st.st_gid};
            found = true;
        } else if (st.st_uid != first.uid) {
            // Only users are compared. The loop goes on, so that the message names every owner
            // found.
            several = true;
        }
    }
    if (several) {
        put("the board's directories belong to several accounts: " + owners, why, why_size);
        return -1;
    }
    if (!found) return 0;
    *account = Account{};
    account->uid = static_cast<long>(first.uid);
    account->gid = static_cast<long>(first.gid);
    // Without an entry the name stays empty, which makes become() drop all supplementary groups,
    // and the first directory's group is kept.
    if (const struct passwd* pw = ::getpwuid(first.uid)) {
        put(pw->pw_name, account->name, sizeof account->name);
        account->gid = static_cast<long>(pw->pw_gid);
    }
    put(first.path, account->directory, sizeof account->directory);
    return 1;
}

// A -1 can come after some ids have already changed, so it does not mean that the old identity is
// intact.
int become(const Account& account, char* why, std::size_t why_size) {
    const auto uid = static_cast<uid_t>(account.uid);
    const auto gid = static_cast<gid_t>(account.gid);
    // The groups first, while the rights to change them are still ours.
    if (account.name[0] != '\0') {
        if (::initgroups(account.name, gid) != 0) return failed_step("initgroups", errno, why, why_size);
    } else if (::setgroups(0, nullptr) != 0) {
        return failed_step("setgroups", errno, why, why_size);
    }
    // The group goes before the user: once user 0 is given up, the system would refuse this
    // change.
    if (::setresgid(gid, gid, gid) != 0) return failed_step("setresgid", errno, why, why_size);
    if (::setresuid(uid, uid, uid) != 0) return failed_step("setresuid", errno, why, why_size);
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // Real, effective and saved ids are read back, since a leftover saved id would allow a switch
    // back.
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != uid || eu != uid ||
        su != uid || rg != gid || eg != gid || sg != gid) {
        put("the user and group ids did not all change", why, why_size);
        return -1;
    }
    // For good: the highest rights cannot be had back.
    if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
        put("the highest rights could still be had back", why, why_size);
        return -1;
    }
    return 0;
}

}  // namespace kxboard::dos
