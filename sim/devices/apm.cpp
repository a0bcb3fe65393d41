/*
 * Latches port writes and passes each command byte to smi, if set.
 */
#include "sim/devices/apm.h"

namespace sim {

void ApmPorts::outByte(IoPort port, uint8_t value) {
    if (port == commandPort_) {
        command_ = value;
        if (smi) smi(value);
    } else {
        status_ = value;
    }
}

}  // namespace sim
