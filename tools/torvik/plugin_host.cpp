#include "tools/torvik/plugin_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "tools/common/board_records.h"
#include "updater/flash_layout.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "interfaces/kalo.h"
#include "sim/board.h"
#endif

namespace torvik {

namespace {

// MORAX's triples of this process's own instance of the plug-in.
uint32_t g_firstTriple = 0, g_endTriple = 0;

// The identity tag keeps the firmware version as text 112 bytes in.
constexpr uint32_t kTagVersionOffset = 112, kTagVersionLength = 5;
constexpr uint8_t kPostCodePort = 0x80;

std::string Bounded(const uint8_t* p, size_t room) {
    size_t n = 0;
    while (n < room && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// What the driver library writes on stderr while `call` runs, so that a
// failure can be told in one line of our own. Natively only: KALO.dll's
// start of a board program under Wine breaks when the starting process has
// another handle open (the board closes the connection or never answers),
// so there its first call writes to stderr itself.
template <class Call>
std::string CapturingStderr(Call call) {
#if defined(_WIN32)
    call();
    return {};
#else
    fflush(stderr);
    FILE* sink = tmpfile();
    if (sink == nullptr) {
        call();
        return {};
    }
    const int saved = dup(2);
    dup2(fileno(sink), 2);
    call();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    rewind(sink);
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, sink)) > 0;) text.append(chunk, n);
    fclose(sink);
    return Trimmed(text);
#endif
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string g_pluginPath;

// The board's variable store as its state directory keeps it (the board
// writes it after every change).
std::optional<std::string> VariablesFile(const std::string& dir) {
    if (dir.empty()) return std::nullopt;
    std::ifstream in(dir + "/variables.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the board answers a port read through the driver library (nullopt),
// or what is wrong.
template <class PortRead>
std::optional<std::string> ProbeWith(PortRead portRead) {
    uint32_t value = 0;
    int ok = 0;
    std::string said = CapturingStderr([&] { ok = portRead(kPostCodePort, &value); });
    if (ok) return std::nullopt;
    return "the board does not answer (a port read through the driver library failed" +
           (said.empty() ? std::string("; it says why above)") : "): " + said);
}

}  // namespace

std::vector<HostItem> RegisteredItems() {
    // A process that loaded the plug-in by other means (tests): all MORAX holds.
    if (g_endTriple == 0) return ItemsRegisteredFrom(0, MoraxCount());
    return ItemsRegisteredFrom(g_firstTriple, g_endTriple);
}

const HostItem* FreshPlugin::find(ItemId id) const {
    for (const HostItem& item : items_)
        if (item.info.id == id) return &item;
    return nullptr;
}

#if defined(_WIN32)

namespace {

std::vector<std::string> g_lines;
bool g_capturing = false;

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C for a debugger; a vectored
// handler in our own process sees it first and takes the text.
LONG CALLBACK CatchDebugString(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != DBG_PRINTEXCEPTION_C) return EXCEPTION_CONTINUE_SEARCH;
    if (info->ExceptionRecord->NumberParameters >= 2) {
        const char* text = reinterpret_cast<const char*>(info->ExceptionRecord->ExceptionInformation[1]);
        if (text != nullptr) g_lines.emplace_back(text);
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

std::string SystemError(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                   nullptr);
    return Trimmed(text) + " (error " + std::to_string(code) + ")";
}

// The driver library's entry points, reached once it is loaded.
struct Driver {
    HMODULE module = nullptr;
    int(KALO_STDCALL* getPortVal)(uint16_t, uint32_t*, uint8_t) = nullptr;
    uint8_t*(KALO_STDCALL* mapPhysToLin)(KaloPhysAddr, uint32_t, KaloHandle*) = nullptr;
    int(KALO_STDCALL* unmapPhysicalMemory)(KaloHandle, uint8_t*) = nullptr;
} g_driver;

bool LoadDriver(const std::string& pluginPath, std::string& error) {
    if (g_driver.module) return true;
    // The plug-in imports KALO.dll by name; the one beside it is the one the
    // loader would take.
    std::string path = DirectoryOf(pluginPath) + "KALO.dll";
    g_driver.module = LoadLibraryA(path.c_str());
    if (g_driver.module == nullptr) {
        path = "KALO.dll";  // where the loader looks: beside this program first
        g_driver.module = LoadLibraryA(path.c_str());
    }
    if (g_driver.module == nullptr) {
        error = "cannot load the driver library " + path + ": " + SystemError(GetLastError());
        return false;
    }
    auto entry = [](const char* name) { return reinterpret_cast<void (*)()>(GetProcAddress(g_driver.module, name)); };
    g_driver.getPortVal = reinterpret_cast<decltype(g_driver.getPortVal)>(entry("GetPortVal"));
    g_driver.mapPhysToLin = reinterpret_cast<decltype(g_driver.mapPhysToLin)>(entry("MapPhysToLin"));
    g_driver.unmapPhysicalMemory = reinterpret_cast<decltype(g_driver.unmapPhysicalMemory)>(entry("UnmapPhysicalMemory"));
    if (!g_driver.getPortVal || !g_driver.mapPhysToLin || !g_driver.unmapPhysicalMemory) {
        error = "the driver library " + path + " lacks its port and memory functions";
        g_driver = {};
        return false;
    }
    return true;
}

int DriverPortRead(uint16_t port, uint32_t* value) { return g_driver.getPortVal(port, value, 1); }
uint8_t* DriverMap(KaloPhysAddr at, uint32_t size, KaloHandle* handle) {
    return g_driver.module ? g_driver.mapPhysToLin(at, size, handle) : nullptr;
}
void DriverUnmap(KaloHandle handle, uint8_t* p) { g_driver.unmapPhysicalMemory(handle, p); }

}  // namespace

void UseBoardState(const std::string& dir) {
    _putenv_s("VBOARD_STATE", dir.c_str());
    SetEnvironmentVariableA("VBOARD_STATE", dir.c_str());
}

std::optional<std::string> ProbeBoard(const std::string& pluginPath) {
    std::string error;
    if (!LoadDriver(pluginPath, error)) return error;
    return ProbeWith([](uint8_t port, uint32_t* value) { return DriverPortRead(port, value); });
}

bool LoadPlugin(const std::string& path, std::string& error) {
    g_pluginPath = path;
    g_firstTriple = MoraxCount();
    if (LoadLibraryA(path.c_str()) == nullptr) {
        error = "cannot load plug-in " + path + ": " + SystemError(GetLastError());
        return false;
    }
    g_endTriple = MoraxCount();
    return true;
}

std::string DefaultPluginPath() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    return DirectoryOf(std::string(self, n)) + "TORVIK32.dll";
}

std::unique_ptr<FreshPlugin> FreshPlugin::Load(std::string& error, const std::string& path) {
    const std::string& original = path.empty() ? g_pluginPath : path;
    char dir[MAX_PATH];
    if (GetTempPathA(MAX_PATH, dir) == 0) {
        error = "no directory for temporary files: " + SystemError(GetLastError());
        return nullptr;
    }
    static unsigned serial = 0;
    std::unique_ptr<FreshPlugin> fresh(new FreshPlugin);
    fresh->copy_ = std::string(dir) + "torvik-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(++serial) + ".dll";
    if (!CopyFileA(original.c_str(), fresh->copy_.c_str(), FALSE)) {
        error = "cannot copy the plug-in to " + fresh->copy_ + ": " + SystemError(GetLastError());
        fresh->copy_.clear();
        return nullptr;
    }
    const uint32_t first = MoraxCount();
    fresh->handle_ = LoadLibraryA(fresh->copy_.c_str());
    if (fresh->handle_ == nullptr) {
        error = "cannot load a second instance of the plug-in: " + SystemError(GetLastError());
        return nullptr;
    }
    fresh->items_ = ItemsRegisteredFrom(first, MoraxCount());
    return fresh;
}

FreshPlugin::~FreshPlugin() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
    if (!copy_.empty()) DeleteFileA(copy_.c_str());
}

std::optional<std::string> FirmwareSettingsSnapshot() { return VariablesFile(BoardStateDir()); }

void StartDebugCapture() {
    if (!g_capturing) AddVectoredExceptionHandler(1, CatchDebugString);
    g_capturing = true;
}

std::vector<std::string> DebugLines() { return g_lines; }

#else

namespace {
int DriverPortRead(uint16_t port, uint32_t* value) { return GetPortVal(port, value, 1); }
uint8_t* DriverMap(KaloPhysAddr at, uint32_t size, KaloHandle* handle) { return MapPhysToLin(at, size, handle); }
void DriverUnmap(KaloHandle handle, uint8_t* p) { UnmapPhysicalMemory(handle, p); }
}  // namespace

void UseBoardState(const std::string& dir) { setenv("VBOARD_STATE", dir.c_str(), 1); }

std::optional<std::string> ProbeBoard(const std::string&) {
    return ProbeWith([](uint8_t port, uint32_t* value) { return DriverPortRead(port, value); });
}

bool LoadPlugin(const std::string& path, std::string& error) {
    g_pluginPath = path;
    g_firstTriple = MoraxCount();
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        const char* why = dlerror();
        error = "cannot load plug-in " + path + (why ? std::string(": ") + why : std::string());
        return false;
    }
    g_endTriple = MoraxCount();
    return true;
}

std::string DefaultPluginPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? DirectoryOf(std::string(self, static_cast<size_t>(n))) : std::string("./");
    return dir + "TORVIK32.so";
}

std::unique_ptr<FreshPlugin> FreshPlugin::Load(std::string& error, const std::string& path) {
    const std::string& original = path.empty() ? g_pluginPath : path;
    // The loader knows a shared object by its file: a copy is a new instance.
    const char* tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvik-plugin-XXXXXX";
    std::vector<char> copy(name.begin(), name.end());
    copy.push_back('\0');
    const int fd = mkstemp(copy.data());
    if (fd < 0) {
        error = "cannot make a copy of the plug-in in " + name + ": " + strerror(errno);
        return nullptr;
    }
    std::unique_ptr<FreshPlugin> fresh(new FreshPlugin);
    fresh->copy_ = copy.data();
    std::ifstream in(original, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    const bool written = in && write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    if (!written) {
        error = "cannot copy the plug-in to " + fresh->copy_;
        return nullptr;
    }
    const uint32_t first = MoraxCount();
    fresh->handle_ = dlopen(fresh->copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Loaded, the copy needs no name: nothing is left behind if this process dies.
    unlink(fresh->copy_.c_str());
    fresh->copy_.clear();
    if (fresh->handle_ == nullptr) {
        const char* why = dlerror();
        error = "cannot load a second instance of the plug-in" + (why ? std::string(": ") + why : std::string());
        return nullptr;
    }
    fresh->items_ = ItemsRegisteredFrom(first, MoraxCount());
    return fresh;
}

FreshPlugin::~FreshPlugin() {
    if (handle_) dlclose(handle_);
    if (!copy_.empty()) unlink(copy_.c_str());
}

std::optional<std::string> FirmwareSettingsSnapshot() {
    try {
        if (sim::Board* b = sim::boardInThisProcess()) return sim::VariableStore::toJson(b->variables().all()).dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return VariablesFile(BoardStateDir());
}

// The board's kernel32 stand-in keeps the latest lines; we show those sent
// after capture started, and say how many earlier ones it let go.
void StartDebugCapture() { sim::clearDebugLines(); }

std::vector<std::string> DebugLines() {
    std::vector<std::string> lines = sim::debugLines();
    if (uint64_t dropped = sim::debugLinesDropped())
        lines.insert(lines.begin(), "(" + std::to_string(dropped) + " earlier debug lines not kept)");
    return lines;
}

#endif

std::string BoardStateDir() { return board_records::StateDirOfThisProcess(); }

std::optional<FirmwareIdentity> ReadFirmwareIdentity() {
    using namespace fenwick;
    constexpr int kBb = FindRegion("FV_BB");
    const FlashRegion& bb = kRegionTable[kBb];
    KaloHandle handle = 0;
    uint8_t* region = DriverMap(kFlashWindowBase + bb.offset, bb.size, &handle);
    if (region == nullptr) return std::nullopt;
    // The tag follows its file near the end of FV_BB; the last one wins.
    const size_t signature = sizeof kTagSignature - 1;
    std::optional<FirmwareIdentity> id;
    for (size_t at = bb.size - kTagSize; at > 0; --at) {
        if (memcmp(region + at, kTagSignature, signature) != 0) continue;
        id = FirmwareIdentity{Bounded(region + at + kTagModelOffset, kTagCustomerOffset - kTagModelOffset),
                              Bounded(region + at + kTagVersionOffset, kTagVersionLength)};
        break;
    }
    DriverUnmap(handle, region);
    return id;
}

}  // namespace torvik
