// Runs a command in a process where pidfd_open fails with ENOSYS, as it does on a kernel
// before 5.3 and in sandboxes whose seccomp filter does not know the call. The filter stays
// on the command and every process it starts.
// usage: without_pidfds <program> [arguments...]
// Exits 77 (skipped) where the system lets no process filter its own calls.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: without_pidfds <program> [arguments...]\n");
        return 2;
    }

    sock_filter filter[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };

    if (::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || ::syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    {
        std::fprintf (stderr, "without_pidfds: cannot filter system calls here: %s\n", std::strerror (errno));
        return 77;
    }

    errno = 0;
    const auto fd = ::syscall (SYS_pidfd_open, ::getpid(), 0);

    if (fd >= 0 || errno != ENOSYS)
    {
        std::fprintf (stderr, "without_pidfds: pidfd_open still works\n");
        return 2;
    }

    ::execv (argv[1], argv + 1);
    std::fprintf (stderr, "without_pidfds: cannot run %s: %s\n", argv[1], std::strerror (errno));
    return 2;
}
