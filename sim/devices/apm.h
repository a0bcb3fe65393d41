// The APM control and status ports (0xB2/0xB3): a byte written to APM_CNT
// raises a software SMI whose command code is that byte. The firmware's SMI
// handler runs before the write completes. APM_STS is a scratch byte the
// firmware and the OS use to pass a parameter.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/bus/ports.h"

namespace sim {

class ApmPorts : public BytePortDevice {
public:
    explicit ApmPorts(IoPort commandPort) : commandPort_(commandPort) {}
    IoPort commandPort() const { return commandPort_; }
    uint8_t status() const { return status_; }
    void reset() { command_ = status_ = 0; }

    std::function<void(uint8_t code)> smi;

protected:
    uint8_t inByte(IoPort port) override { return port == commandPort_ ? command_ : status_; }
    void outByte(IoPort port, uint8_t value) override;

private:
    IoPort commandPort_;
    uint8_t command_ = 0;
    uint8_t status_ = 0;
};

}  // namespace sim
