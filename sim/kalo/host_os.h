// What a KALO client needs of its operating system to reach the board
// process: a socket, a shared file view, files, paths, starting a program.
// host_os_posix.cpp (libkalo) and host_os_win32.cpp (KALO.dll under Wine).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::hostos {

uint64_t monotonicMs();
uint64_t unixMs();  // wall clock, milliseconds since 1970
void sleepMs(uint32_t ms);
// A wall-clock time as this machine's local time of day, "HH:MM:SS".
std::string localClockTime(uint64_t unixMs);
// Hex digits from the system's random source.
std::string randomHex(size_t digits);

std::string joinPath(const std::string& dir, const std::string& name);
// The path made absolute in this process's own notation.
std::string absolutePath(const std::string& path);
// The path as the native board program names it (Wine: Z:\x -> /x).
std::string nativePath(const std::string& path);
std::string environment(const char* name);  // "" when unset
// Whether a (native) process of that id runs.
bool processExists(uint32_t pid);

enum class ReadResult { Ok, Missing, Failed };
ReadResult readFile(const std::string& path, std::string& contents, std::string& error);
// Creates dir (and its parents) when missing; false when it is not a
// directory or cannot be made.
bool ensureDirectory(const std::string& dir, std::string& error);

// Starts program with args, detached from this process's standard streams,
// and waits up to timeoutMs for it to end (it detaches what it starts):
// false, with what it said, when it fails; one still running then is
// stopped (natively; KALO.dll does not wait for it).
bool startProgram(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs,
                  std::string& error);
// The board program: $VBOARD_SERVER, else `vboard` beside this library
// (KALO.dll: also the native build directories next to the Windows one).
std::string boardProgram();

// A connected stream to the board process. Every send and receive gives up
// after timeoutMs.
class Connection {
public:
    static std::unique_ptr<Connection> tcp(uint16_t port, uint32_t timeoutMs, std::string& error);
    // A local socket (native builds only; null elsewhere).
    static std::unique_ptr<Connection> local(const std::string& path, uint32_t timeoutMs, std::string& error);
    virtual ~Connection() = default;
    virtual bool sendAll(const uint8_t* data, size_t size) = 0;
    // Bytes received (> 0), or 0 when the stream ended or failed, or nothing
    // came by deadlineMs (monotonicMs()).
    virtual size_t receive(uint8_t* data, size_t size, uint64_t deadlineMs) = 0;
    // Waits up to waitMs for the stream to end: false when it has (or
    // failed), true when it is still open. Bytes that came are left.
    virtual bool open(uint32_t waitMs) = 0;
};

// A read-write view of [offset, offset + size) of a file others map too.
class FileView {
public:
    // writable false: a read-only view (a write through it faults).
    static std::unique_ptr<FileView> open(const std::string& path, uint64_t offset, uint64_t size, bool writable,
                                          std::string& error);
    virtual ~FileView() = default;
    virtual uint8_t* data() = 0;
};

}  // namespace sim::hostos
