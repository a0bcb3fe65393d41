// What the KALO functions and the kernel32 stand-in ask of a board, one
// driver access per call. LocalDriver answers from a board in this process
// (tests, and the board process serving its clients); BoardClient from the
// board process of a state directory.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace sim {

class Board;

using SmiRegisters = std::array<uint32_t, 7>;  // EAX, EBX, ECX, EDX, ESI, EDI, EBP

class Driver {
public:
    virtual ~Driver() = default;

    virtual bool portIn(uint16_t port, uint8_t size, uint32_t& value) = 0;
    // regs: the general registers loaded before the write (null: zeros);
    // they take the values the SMI handler left.
    virtual bool portOut(uint16_t port, uint32_t value, uint8_t size, SmiRegisters* regs) = 0;
    virtual uint8_t* map(uint64_t phys, uint32_t size, uint64_t& handle) = 0;
    virtual bool unmap(uint64_t handle, uint8_t* linear) = 0;
    virtual uint64_t allocate(uint32_t size, uint64_t& handle) = 0;
    virtual bool free(uint64_t handle) = 0;
    virtual bool readMsr(uint32_t index, uint64_t& value) = 0;
    virtual bool writeMsr(uint32_t index, uint64_t value) = 0;
    // SEG32_CALLBACK is about to run the front end's callback.
    virtual void callback(uint64_t value) = 0;

    // The kernel32 stand-in of the Linux builds.
    virtual bool hasFirmwareTableService() = 0;
    virtual uint32_t firmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) = 0;
    virtual void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) = 0;
    virtual uint32_t tickCount() = 0;
    virtual void sleep(uint32_t ms) = 0;
    // Sleep moves a virtual clock at once; a real one takes the time.
    virtual bool virtualClock() const = 0;

    // The board tools' requests (sim/kalo/board_tools.h): the board's
    // identity, and its exclusive session (busy: the holder's description
    // and when it began, unix ms).
    virtual bool identity(std::string& id) = 0;
    enum class Session { Granted, Busy, Unreachable };
    virtual Session sessionBegin(const std::string& holder, std::string& busyHolder, uint64_t& busySince) = 0;
    virtual bool sessionEnd() = 0;
};

#if !defined(_WIN32)
// A board in this process. The clock is the board's: virtual in tests
// (GetTickCount moves it by 1 ms, Sleep by the time asked).
class LocalDriver final : public Driver {
public:
    explicit LocalDriver(Board& board) : board_(board) {}

    bool portIn(uint16_t port, uint8_t size, uint32_t& value) override;
    bool portOut(uint16_t port, uint32_t value, uint8_t size, SmiRegisters* regs) override;
    uint8_t* map(uint64_t phys, uint32_t size, uint64_t& handle) override;
    bool unmap(uint64_t handle, uint8_t* linear) override;
    uint64_t allocate(uint32_t size, uint64_t& handle) override;
    bool free(uint64_t handle) override;
    bool readMsr(uint32_t index, uint64_t& value) override;
    bool writeMsr(uint32_t index, uint64_t value) override;
    void callback(uint64_t value) override;
    bool hasFirmwareTableService() override;
    uint32_t firmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) override;
    void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) override;
    uint32_t tickCount() override;
    void sleep(uint32_t ms) override;
    bool virtualClock() const override;
    // One process drives this board: the session is always its own.
    bool identity(std::string& id) override;
    Session sessionBegin(const std::string&, std::string&, uint64_t&) override { return Session::Granted; }
    bool sessionEnd() override { return true; }

private:
    Board& board_;
};
#endif

}  // namespace sim
