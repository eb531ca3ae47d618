// A file system that cannot swap or guard a rename (NFS, CIFS, FUSE mounts without rename flags):
// a seccomp filter under which renameat2 with any flag answers EINVAL, as those mounts do, while a
// plain rename still works; and, asked for, one without hard links either (exFAT answers linkat
// with EPERM, some FUSE mounts with EOPNOTSUPP). Installed in a child of the test (run_in_child):
// it binds the calling thread and whatever it starts afterwards, for good. Header-only.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

namespace orvex::test {

/// Installs the filter; false when the system refuses it. A `link_error` other than 0 is what
/// every linkat answers besides.
inline bool refuse_rename_flags(int link_error = 0) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The low word of the fifth argument, renameat2's flags.
  constexpr unsigned kFlags = offsetof(struct seccomp_data, args) + 4 * sizeof(__u64);
  const unsigned refuse_links = SECCOMP_RET_ERRNO | (static_cast<unsigned>(link_error) & SECCOMP_RET_DATA);
  // With links left working, the linkat test matches no call (-1 is no system call number).
  const unsigned linkat = link_error != 0 ? static_cast<unsigned>(SYS_linkat) : ~0u;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, refuse_links),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace orvex::test
