// Starting a program from a test, and saying why it could not run.
//
// A child that cannot become its user or exec its program reports the step
// and errno through a close-on-exec pipe (an exec that succeeds closes it
// unwritten); the parent turns that into one line naming the program, the
// user and errno, and, when a directory on the program's path is what
// stops the user, that directory and its mode.
//
// A test that needs a program to meet file permissions while it runs as
// root (which reads a mode-000 file) runs it as root without the
// capabilities that bypass them: another user (nobody) would also need to
// pass every directory above the build tree, which a checkout under a
// private directory (mode 0700) does not allow.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport {

enum class LaunchStep : int { None, DropOverride, Exec };

inline const char* stepName(LaunchStep step) {
    switch (step) {
        case LaunchStep::DropOverride: return "dropping the file-permission override";
        case LaunchStep::Exec: return "execve";
        case LaunchStep::None: break;
    }
    return "?";
}

// In a child: gives up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, for this
// process and for any program it execs (root gets its capabilities back at
// exec from the bounding and inheritable sets, so both lose them too).
// System calls only, so that a vforked child may call it. Does nothing when
// not running as root.
inline bool dropFilePermissionOverride() {
    if (::geteuid() != 0) return true;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t keep = ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    data[0].effective &= keep;
    data[0].permitted &= keep;
    data[0].inheritable &= keep;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Who a child runs as, for messages.
inline std::string userDescription(bool withoutOverride) {
    const passwd* pw = ::getpwuid(::geteuid());
    std::string who = pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
    if (withoutOverride && ::geteuid() == 0) who += " without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH";
    return who;
}

// The first directory on path that the user (uid, gid) may not search, with
// its mode and owner; empty when there is none. Root without the override
// is held to the owner's, group's or others' bits like anyone else.
inline std::string blockingDirectory(const std::string& path, uid_t uid, gid_t gid) {
    std::string::size_type slash = 0;
    while ((slash = path.find('/', slash + 1)) != std::string::npos) {
        const std::string dir = path.substr(0, slash);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return dir + " is missing";
        const mode_t search = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
        if (!(st.st_mode & search)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            return dir + " (mode " + mode + ", owner uid " + std::to_string(st.st_uid) + ") does not let it pass";
        }
    }
    return "";
}

// The report pipe between a test and the child it starts.
class LaunchReport {
public:
    LaunchReport() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~LaunchReport() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    LaunchReport(const LaunchReport&) = delete;
    LaunchReport& operator=(const LaunchReport&) = delete;

    // In the child, after fork or vfork: reports the step and errno, exits 127.
    [[noreturn]] void fail(LaunchStep step) const {
        const int report[2] = {int(step), errno};
        [[maybe_unused]] ssize_t n = ::write(fds_[1], report, sizeof report);
        ::_exit(127);
    }

    // In the parent, once the child exists: empty when the program runs,
    // otherwise why it does not ("cannot run PROGRAM as USER: STEP: REASON
    // (errno N)").
    std::string outcome(const std::string& program, const std::string& user) {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
        int report[2] = {0, 0};
        ssize_t n;
        do n = ::read(fds_[0], report, sizeof report);
        while (n < 0 && errno == EINTR);
        if (n != ssize_t(sizeof report)) return "";
        const LaunchStep step = LaunchStep(report[0]);
        const int error = report[1];
        std::string why = "cannot run " + program + " as " + user + ": " + stepName(step) + ": " +
                          std::strerror(error) + " (errno " + std::to_string(error) + ")";
        if (step == LaunchStep::Exec && (error == EACCES || error == ENOENT)) {
            const std::string dir = blockingDirectory(program, ::geteuid(), ::getegid());
            if (!dir.empty()) why += "; " + dir;
        }
        return why;
    }

private:
    int fds_[2] = {-1, -1};
};

}  // namespace testsupport
