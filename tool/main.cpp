// kx_grd10: gives every user at the configured old security level the new
// level and appends a dated report to KX_GRD10.LOG.
#include "platform/dos.h"
#include "tool/config.h"
#include "tool/run.h"
#include "toolkit/hostfiles.h"

int main() {
    read_config();
    toolkit_startup();
    const std::int16_t status = change_levels();
    dos::exit(status);
}
