// EtherCAT bridge node: joint topics <-> embedded EtherCAT master board.
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

int main() { return ecat_relay_main(); }
