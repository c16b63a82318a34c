// Links records over platform alone: the layouts and their preparations.
#include <kxboard/records/counters.h>
#include <kxboard/records/index.h>
#include <kxboard/records/messages.h>
#include <kxboard/records/other.h>
#include <kxboard/records/system.h>
#include <kxboard/records/users.h>
#include <kxboard/records/whoson.h>

using namespace kxboard;

// Runs four record preparations on static, hence zeroed, records, so the program links only if
// they need nothing above this layer. Their results are not examined; reaching the end gives 0.
int main() {
    static USERSDATA user;
    prepare_user_record(user);
    static SYSDAT1DATA system;
    prepare_sysdat1_record(system);
    static WHOSONDATA queue;
    prepare_whoson_record(queue);
    static USERSSUPMESSAGES counter;
    prepare_counter_record(counter);
    return 0;
}
