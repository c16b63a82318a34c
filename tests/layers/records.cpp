// Links records over platform alone: the layouts and their preparations.
#include "records/counters.h"
#include "records/index.h"
#include "records/messages.h"
#include "records/other.h"
#include "records/system.h"
#include "records/users.h"
#include "records/whoson.h"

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
