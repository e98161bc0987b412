// The destination node ID of every frame the transmit client sends.
#include "node_id.h"

std::uint8_t txn1 = 0xff, txn2 = 0xff, txn3 = 0xff, txn4 = 0xff;
