// Links platform alone: the DOS services with nothing above them.
#include <kxboard/platform/dos.h>

using namespace kxboard;

// Takes the address of each listed dos function, which forces the linker to resolve it, and
// returns 1 if one is null. Only dos::upper is called.
int main() {
    // The casts give differing signatures one element type; calling through these pointers would
    // be undefined, so they are only compared.
    void (*const used[])() = {
        reinterpret_cast<void (*)()>(&dos::fsopen), reinterpret_cast<void (*)()>(&dos::lock),
        reinterpret_cast<void (*)()>(&dos::os_path), reinterpret_cast<void (*)()>(&dos::watch_break),
        reinterpret_cast<void (*)()>(&dos::locked_elsewhere), reinterpret_cast<void (*)()>(&dos::cputs),
        reinterpret_cast<void (*)()>(&dos::lock_shared), reinterpret_cast<void (*)()>(&dos::lock_upgrade),
        reinterpret_cast<void (*)()>(&dos::holds_locks), reinterpret_cast<void (*)()>(&dos::watch_holders),
        reinterpret_cast<void (*)()>(&dos::lock_holder),
    };
    for (auto* f : used)
        if (f == nullptr) return 1;
    return dos::upper('a') == 'A' ? 0 : 1;
}
