// KALO.dll's side under Wine: winsock TCP to 127.0.0.1, file views with
// CreateFileMapping/MapViewOfFile (the same pages the native board maps),
// and the native board program started with CreateProcessA on its Z:\ path.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "sim/kalo/host_os.h"

namespace sim::hostos {

// Supplies the Windows implementation of the host services: time, paths, files, program start, TCP
// and shared file views. Paths may arrive in Unix or Windows form; windowsForm and absolutePath
// turn them into drive paths for Win32 calls, and nativePath goes the other way for a Unix
// program. Fallible file and network operations return a failure value and put the reason in the
// caller's error string, mostly worded by systemMessage. Connections and views are returned as
// owning objects whose destructors release the system handles.
uint64_t monotonicMs() { return GetTickCount64(); }

uint64_t unixMs() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    // Subtracting the 1601-to-1970 offset and dividing by 10000 turns ticks into Unix
    // milliseconds: 116444736000010000 gives 1.
    return (t - 116444736000000000ull) / 10000;  // 100 ns ticks since 1601
}

void sleepMs(uint32_t ms) { Sleep(ms); }

std::string localClockTime(uint64_t unixMs) {
    const uint64_t ticks = unixMs * 10000 + 116444736000000000ull;  // 100 ns ticks since 1601
    FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned(local.wHour), unsigned(local.wMinute),
                  unsigned(local.wSecond));
    return text;
}

std::string randomHex(size_t digits) {
    // The start id only tells this starter's board from another's.
    static const char kDigits[] = "0123456789abcdef";
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The process id goes into the upper half, so processes that start at nearly the same moment
    // still tend to get different seeds.
    uint64_t x = uint64_t(counter.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 32) ^ GetTickCount64();
    std::string s;
    while (s.size() < digits) {
        // One xorshift step per digit; the low four bits of the new state pick the character.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s += kDigits[x & 15];
    }
    return s;
}

namespace {
// A Unix path (/x/y) as Wine's drive Z: shows it.
std::string windowsForm(const std::string& path) {
    // Relative paths, drive paths and the empty string pass through unchanged; /tmp/b becomes
    // Z:\tmp\b.
    if (path.empty() || path[0] != '/') return path;
    std::string w = "Z:" + path;
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

std::string moduleDirectory() {
    HMODULE self = nullptr;
    // Looking the module up by an address inside it finds the library holding this code rather
    // than the host executable. The reference count stays as it was, so the lookup does not keep
    // the library loaded.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&moduleDirectory), &self);
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Windows ends its messages with a full stop and a line break, which are trimmed so the text can
// close a longer sentence. A code without a message, such as 99999, reads "error 99999".
std::string systemMessage(DWORD code) {
    char buf[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) buf[--n] = 0;
    return n ? std::string(buf) : "error " + std::to_string(code);
}
}  // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

std::string absolutePath(const std::string& path) {
    std::string w = windowsForm(path);
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(w.c_str(), MAX_PATH, full, nullptr);
    // When the buffer is too small the call returns the length it needs, so a result of MAX_PATH
    // or more means nothing usable was written and the unexpanded path is returned.
    return n && n < MAX_PATH ? std::string(full, n) : w;
}

std::string nativePath(const std::string& path) {
    std::string w = absolutePath(path);
    using ToUnix = char*(CDECL*)(LPCWSTR);
    // Wine's kernel32 exports this function and Windows' own does not, so the pointer may be null;
    // the drive letter rule below then does the work. It is looked up once per process.
    static const ToUnix toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix) {
        wchar_t wide[MAX_PATH];
        if (MultiByteToWideChar(CP_ACP, 0, w.c_str(), -1, wide, MAX_PATH) > 0) {
            if (char* unixName = toUnix(wide)) {
                std::string u = unixName;
                // Wine allocates the name on the process heap and leaves freeing it to the caller,
                // hence the copy first.
                HeapFree(GetProcessHeap(), 0, unixName);
                return u;
            }
        }
    }
    // Drive Z: is the Unix root.
    if (w.size() >= 2 && (w[0] == 'Z' || w[0] == 'z') && w[1] == ':') {
        // Z:\tmp\b becomes /tmp/b, and a bare Z: becomes the root. Paths on other drives are
        // returned in Windows form.
        std::string u = w.substr(2);
        for (char& c : u)
            if (c == '\\') c = '/';
        return u.empty() ? "/" : u;
    }
    return w;
}

// Unset, empty and too long for the buffer all come back as an empty string, so callers cannot
// tell them apart.
std::string environment(const char* name) {
    char buf[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

// A native pid means nothing to Wine's process table: the board did not
// answer, and whether it still runs is the board tool's to tell.
bool processExists(uint32_t pid) { return pid != 0; }

ReadResult readFile(const std::string& path, std::string& contents, std::string& error) {
    // Full sharing lets other processes keep writing, renaming or deleting the file while it is
    // read here.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // A missing file is a result of its own: error and contents are left untouched.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ReadResult::Missing;
        error = "cannot read " + path + ": " + systemMessage(e);
        return ReadResult::Failed;
    }
    // Cleared only once the file is open. If a later read fails, contents keeps the part read so
    // far, so it is complete only with ReadResult::Ok.
    contents.clear();
    char buf[4096];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr) != 0) && n) contents.append(buf, n);
    if (!ok) error = "cannot read " + path + ": " + systemMessage(GetLastError());
    CloseHandle(h);
    return ok ? ReadResult::Ok : ReadResult::Failed;
}

bool ensureDirectory(const std::string& dir, std::string& error) {
    DWORD a = GetFileAttributesA(dir.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (a & FILE_ATTRIBUTE_DIRECTORY) return true;
        error = dir + " is not a directory";
        return false;
    }
    // Parents first.
    size_t slash = dir.find_last_of("\\/");
    if (slash != std::string::npos && slash > 2) {
        std::string parent = dir.substr(0, slash);
        if (!ensureDirectory(parent, error)) return false;
    }
    // Another process may create the directory between the check above and this call, and that
    // counts as success.
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = "cannot create " + dir + ": " + systemMessage(GetLastError());
        return false;
    }
    return true;
}

bool startProgram(const std::string& program, const std::vector<std::string>& args, uint32_t, std::string& error) {
    std::string command = "\"" + program + "\"";
    for (const auto& a : args) command += " \"" + a + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::vector<char> line(command.begin(), command.end());
    line.push_back(0);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
        error = "cannot start " + program + ": " + systemMessage(GetLastError());
        return false;
    }
    // A native program started by Wine has no process handle to wait on.
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return true;
}

// VBOARD_SERVER wins without a check that the file exists. Otherwise the first existing candidate
// is taken, starting beside this library.
std::string boardProgram() {
    std::string env = environment("VBOARD_SERVER");
    if (!env.empty()) return windowsForm(env);
    const std::string dir = moduleDirectory();
    for (const char* candidate : {"\\vboard", "\\..\\..\\linux64\\bin\\vboard", "\\..\\..\\linux32\\bin\\vboard"}) {
        std::string p = absolutePath(dir + candidate);
        if (exists(p)) return p;
    }
    // With no candidate found, the path beside the library is still returned, so a failed start
    // has a name to report.
    return dir + "\\vboard";
}

namespace {

// Holds one WSAStartup reference. Winsock counts them, so several connections can each own one;
// ready tells whether there is one to give back.
struct Winsock {
    bool ready = false;
    Winsock() {
        // winsock stays loaded for the process's life: unloaded with
        // KALO.dll and loaded again, Wine's hands out sockets that connect
        // calls no socket.
        HMODULE pinned = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "ws2_32.dll", &pinned);
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ready) WSACleanup();
    }
};

class WinsockConnection final : public Connection {
public:
    WinsockConnection(std::unique_ptr<Winsock> ws, SOCKET s) : ws_(std::move(ws)), s_(s) {}
    ~WinsockConnection() override { closesocket(s_); }
    bool sendAll(const uint8_t* data, size_t size) override {
        while (size) {
            int n = ::send(s_, reinterpret_cast<const char*>(data), int(size > 0x40000000 ? 0x40000000 : size), 0);
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }
    size_t receive(uint8_t* data, size_t size, uint64_t deadlineMs) override {
        // Each receive is bounded by the socket's own timeout (what Wine's
        // winsock does cheaply); the caller checks its deadline between them.
        if (monotonicMs() >= deadlineMs) return 0;
        int n = ::recv(s_, reinterpret_cast<char*>(data), int(size > 0x40000000 ? 0x40000000 : size), 0);
        return n > 0 ? size_t(n) : 0;
    }

    bool open(uint32_t waitMs) override {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s_, &readable);
        timeval tv{long(waitMs / 1000), long(waitMs % 1000) * 1000};
        const int ready = ::select(0, &readable, nullptr, nullptr, &tv);
        if (ready == SOCKET_ERROR) return false;
        if (ready == 0) return true;
        char byte;
        return ::recv(s_, &byte, 1, MSG_PEEK) > 0;
    }

private:
    std::unique_ptr<Winsock> ws_;  // outlives the socket
    SOCKET s_;
};

}  // namespace

std::unique_ptr<Connection> Connection::tcp(uint16_t port, uint32_t timeoutMs, std::string& error) {
    auto ws = std::make_unique<Winsock>();
    if (!ws->ready) {
        error = "winsock is not available";
        return nullptr;
    }
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = "socket: error " + std::to_string(WSAGetLastError());
        return nullptr;
    }
    DWORD timeout = timeoutMs;
    // Winsock reads these timeouts as a DWORD of milliseconds, with 0 meaning no limit. They bound
    // later receives and sends, not the connect below.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    BOOL one = TRUE;
    // Sends small requests at once instead of holding them back to be merged with later data.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Read before closesocket, which could replace the error code.
        int e = WSAGetLastError();
        error = e == WSAECONNREFUSED ? "Connection refused" : "connect: error " + std::to_string(e);
        closesocket(s);
        return nullptr;
    }
    return std::make_unique<WinsockConnection>(std::move(ws), s);
}

std::unique_ptr<Connection> Connection::local(const std::string&, uint32_t, std::string& error) {
    error = "no local sockets here";
    return nullptr;
}

namespace {
// Owns both the view and its mapping handle, and releases the view first.
class MappedView final : public FileView {
public:
    MappedView(HANDLE mapping, uint8_t* base) : mapping_(mapping), base_(base) {}
    ~MappedView() override {
        UnmapViewOfFile(base_);
        CloseHandle(mapping_);
    }
    uint8_t* data() override { return base_; }

private:
    HANDLE mapping_;
    uint8_t* base_;
};
}  // namespace

std::unique_ptr<FileView> FileView::open(const std::string& path, uint64_t offset, uint64_t size, bool writable,
                                         std::string& error) {
    HANDLE file = CreateFileA(path.c_str(), writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path + ": " + systemMessage(GetLastError());
        return nullptr;
    }
    HANDLE mapping = CreateFileMappingA(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    if (!mapping) {
        error = "cannot map " + path + ": " + systemMessage(GetLastError());
        return nullptr;
    }
    void* p = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, DWORD(offset >> 32), DWORD(offset),
                            SIZE_T(size));
    if (!p) {
        error = "cannot map " + path + ": " + systemMessage(GetLastError());
        CloseHandle(mapping);
        return nullptr;
    }
    return std::make_unique<MappedView>(mapping, static_cast<uint8_t*>(p));
}

}  // namespace sim::hostos
