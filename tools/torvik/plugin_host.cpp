#include "tools/torvik/plugin_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <fstream>
#include <sstream>

#include "tools/common/board_records.h"
#include "tools/common/host_files.h"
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
    int(KALO_STDCALL* setPortVal)(uint16_t, uint32_t, uint8_t) = nullptr;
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
    g_driver.setPortVal = reinterpret_cast<decltype(g_driver.setPortVal)>(entry("SetPortVal"));
    g_driver.mapPhysToLin = reinterpret_cast<decltype(g_driver.mapPhysToLin)>(entry("MapPhysToLin"));
    g_driver.unmapPhysicalMemory = reinterpret_cast<decltype(g_driver.unmapPhysicalMemory)>(entry("UnmapPhysicalMemory"));
    if (!g_driver.getPortVal || !g_driver.setPortVal || !g_driver.mapPhysToLin || !g_driver.unmapPhysicalMemory) {
        error = "the driver library " + path + " lacks its port and memory functions";
        g_driver = {};
        return false;
    }
    return true;
}

int DriverPortRead(uint16_t port, uint32_t* value) { return g_driver.getPortVal(port, value, 1); }
int DriverPortWrite(uint16_t port, uint8_t value) { return g_driver.module ? g_driver.setPortVal(port, value, 1) : 0; }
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

void StartDebugCapture() {
    if (!g_capturing) AddVectoredExceptionHandler(1, CatchDebugString);
    g_capturing = true;
}

std::vector<std::string> DebugLines() { return g_lines; }

#else

namespace {
int DriverPortRead(uint16_t port, uint32_t* value) { return GetPortVal(port, value, 1); }
int DriverPortWrite(uint16_t port, uint8_t value) { return SetPortVal(port, value, 1); }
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

namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A mapping of physical memory through the driver library, unmapped when it
// goes.
class Mapping {
public:
    Mapping(uint32_t at, uint32_t size) : at_(DriverMap(at, size, &handle_)) {}
    ~Mapping() {
        if (at_) DriverUnmap(handle_, at_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    uint8_t* get() const { return at_; }

private:
    KaloHandle handle_ = 0;
    uint8_t* at_;
};

// The firmware's variable mailbox, found as the plug-in finds it: the RSDP
// in E0000h-FFFFFh, the RSDT, the FACP (the SMI command port at offset 48,
// the DSDT at 40), and the DSDT's named integer "RAMB" (its value 5 bytes
// after the name). Nothing when the firmware publishes none.
struct FirmwareMailbox {
    uint32_t address = 0;
    uint16_t smiPort = 0;
};
constexpr uint32_t kRsdpArea = 0xE0000, kRsdpAreaSize = 0x20000, kHeader = 36, kMaxTable = 16u << 20;
constexpr uint8_t kMailboxSmi = 0x90;
constexpr uint32_t kMailboxGet = 0x80000006, kMailboxRecord = 272;

std::optional<FirmwareMailbox> FindFirmwareMailbox() {
    uint32_t rsdt = 0;
    {
        Mapping area(kRsdpArea, kRsdpAreaSize);
        if (!area.get()) return std::nullopt;
        for (uint32_t at = 0; at + 20 <= kRsdpAreaSize && !rsdt; at += 16)
            if (memcmp(area.get() + at, "RSD PTR ", 8) == 0) rsdt = Le32(area.get() + at + 16);
    }
    if (!rsdt) return std::nullopt;
    auto tableLength = [](uint32_t at) -> uint32_t {
        Mapping header(at, kHeader);
        return header.get() ? Le32(header.get() + 4) : 0;
    };
    const uint32_t rsdtLength = tableLength(rsdt);
    if (rsdtLength < kHeader || rsdtLength > kMaxTable) return std::nullopt;
    Mapping table(rsdt, rsdtLength);
    if (!table.get()) return std::nullopt;
    for (uint32_t e = kHeader; e + 4 <= rsdtLength; e += 4) {
        Mapping facp(Le32(table.get() + e), 52);
        if (!facp.get() || memcmp(facp.get(), "FACP", 4) != 0) continue;
        FirmwareMailbox m;
        m.smiPort = uint16_t(Le32(facp.get() + 48));
        const uint32_t dsdt = Le32(facp.get() + 40), length = tableLength(dsdt);
        if (length < kHeader || length > kMaxTable) return std::nullopt;
        Mapping body(dsdt, length);
        if (!body.get()) return std::nullopt;
        for (uint32_t at = 0; at + 9 <= length; ++at)
            if (memcmp(body.get() + at, "RAMB", 4) == 0) {
                m.address = Le32(body.get() + at + 5);
                break;
            }
        if (m.address == 0 || m.smiPort == 0) return std::nullopt;
        return m;
    }
    return std::nullopt;
}

// A GUID's text ("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9") in its binary
// layout: the first three fields little-endian, the rest as written.
std::optional<std::array<uint8_t, 16>> GuidBytes(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    if (hex.size() != 32 || text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < 16; ++i) {
        std::optional<uint32_t> v = ParseNumber("0x" + hex.substr(2 * i, 2));
        if (!v) return std::nullopt;
        b[i] = uint8_t(*v);
    }
    std::swap(b[0], b[3]), std::swap(b[1], b[2]), std::swap(b[4], b[5]), std::swap(b[6], b[7]);
    return b;
}

}  // namespace

std::optional<uint32_t> ReadFirmwareVariable(const std::string& name, const std::string& guid, uint32_t offset,
                                             uint32_t size) {
    static std::optional<FirmwareMailbox> mailbox;
    static bool searched = false;
    if (!searched) mailbox = FindFirmwareMailbox();
    searched = true;
    std::optional<std::array<uint8_t, 16>> guidBytes = GuidBytes(guid);
    if (!mailbox || !guidBytes || (size != 1 && size != 2) || name.size() > 119) return std::nullopt;
    // The record as the firmware reads it; a field that does not exist
    // leaves the data as sent, a value no 1- or 2-byte field holds.
    constexpr uint32_t kAbsent = 0xFFFFFFFF;
    uint8_t record[kMailboxRecord] = {};
    auto put = [&](uint32_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) record[at + k] = uint8_t(v >> (8 * k));
    };
    put(0, offset), put(4, size), put(8, kAbsent), put(12, kMailboxGet);
    memcpy(record + 16, guidBytes->data(), 16);
    for (size_t i = 0; i < name.size(); ++i) record[32 + 2 * i] = uint8_t(name[i]);
    {
        Mapping box(mailbox->address, kMailboxRecord);
        if (!box.get()) return std::nullopt;
        memcpy(box.get(), record, sizeof record);
    }
    if (!DriverPortWrite(mailbox->smiPort, kMailboxSmi)) return std::nullopt;
    Mapping box(mailbox->address, kMailboxRecord);
    if (!box.get()) return std::nullopt;
    const uint32_t data = Le32(box.get() + 8);
    return data == kAbsent ? 0 : data;
}

std::string BoardStateDir() { return board_records::StateDirOfThisProcess(); }

std::optional<std::string> FirmwareSettingsSnapshot() {
#if !defined(_WIN32)
    try {
        if (sim::Board* b = sim::boardInThisProcess()) return sim::VariableStore::toJson(b->variables().all()).dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
#endif
    // The board writes its variable store after every change.
    const std::string dir = BoardStateDir();
    if (dir.empty()) return std::nullopt;
    std::ifstream in(host_files::NativePath(dir) + "/variables.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
