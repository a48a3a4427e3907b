/*
 * Sets up logging, prints one banner line and exits with 0.
 */
#include "log.h"
#include "output.h"

int main() {
    vyr::init_logger();
    vyr::say("=== VYR Core v0.1 ===");
    return 0;
}
