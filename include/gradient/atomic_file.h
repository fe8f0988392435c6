// SPDX-License-Identifier: MIT
// atomic_file.h - replaces a file with new contents all at once, or not at all.
//
// Usage:
//   std::error_code error;
//   AtomicFile file("out.bmp", error);       // a new file beside the target
//   if (!error) file.write(bytes, n, error);  // as often as needed
//   if (!error) file.commit(error);           // it takes the target's place
//   // error.message() says why whatever failed did (strerror's words)
// An AtomicFile that is destroyed (or abandon()ed) before commit removes the
// new file and leaves the target as it was.
//
// Finding the target. The name is looked up one component at a time, each
// relative to the directory descriptor of the one before, and the target's
// directory is opened once (O_PATH): every later step is relative to it, so
// renaming or replacing a directory on the path, or a chdir, while the file
// is written cannot send it elsewhere. Symbolic links are followed as the
// system follows them (at most 40), so a link to elsewhere/pic.bmp updates
// elsewhere/pic.bmp and the link stays a link. Every link followed, at any
// place in the path, obeys the protected-symlinks rule whatever
// fs.protected_symlinks says: a link in a sticky, world-writable directory
// such as /tmp is followed only when it is owned by the caller (effective
// user) or by the directory's owner; otherwise EACCES. The protected-regular
// and protected-FIFOs rules hold the same way, at their strictest: in a
// sticky directory that others (group or world) may write, an existing
// target file or FIFO owned by neither is refused with EACCES, nothing
// written.
//
// Replacing (the target is a regular file, or does not exist). The contents
// go to a new file in the target's directory, which takes the target's name
// only in commit(): readers see the old file or the new one, never a mix, and
// on every failure the new file is removed and an existing target keeps its
// bytes. The new file has no name until the commit where the system supports
// O_TMPFILE (and /proc is mounted); elsewhere it is ".NAME.XXXXXX.tmp" beside
// the target, created readable by its owner only.
//   - A missing target is created with mode 0666 less the umask (or the
//     directory's default ACL), and takes its name without a rename; where
//     another save created the name meanwhile, it is renamed over that one:
//     of several saves the last wins, none fails. Whatever appeared at the
//     name is held to the rules for an existing target (below, and the
//     protected-regular rule above); what they refuse fails the save, as does
//     what would have been written in place (EEXIST), and nothing is left.
//   - An existing target must be writable by the caller (EACCES otherwise: a
//     read-only file is meant to stay), and its directory writable. The new
//     file gets the old one's permission bits (set-id and sticky bits are not
//     carried over), its access ACL and the extended attributes the caller
//     may read and set (user.*, security labels such as security.selinux,
//     trusted.* for root: they describe the file, and none grants privileges
//     to a program run from it), then its owner and group where the caller
//     may set them (root may, even without CAP_FOWNER). security.capability
//     is not carried over: file capabilities grant privileges, as set-id bits
//     do, and a new program's bytes must not inherit them. Where the ACL
//     cannot be read or carried over the owning group keeps only what the ACL
//     gave it (nothing where that is unknown), and where an ACL the new file
//     inherited from the directory's default one cannot be removed or
//     replaced, the mode's group bits (its mask) are cleared; where the mode
//     cannot be set (ENOSYS, EPERM: FAT through FUSE) the new file keeps its
//     own if that is no wider, and the save fails otherwise: the new file is
//     never more permissive than the old. Other hard links keep the old
//     contents. A failed save in a sticky directory leaves nothing, even
//     where the new file had been given to the old owner (it is taken back
//     to be removed).
//   - In an append-only directory (chattr +a) a missing target is created,
//     and an existing one refused (EPERM): the rename could not be done and a
//     named file could not be removed again. A target that is itself
//     append-only or immutable is refused (EPERM) too.
// Writing in place (the target is a FIFO, a character device such as
// /dev/full, a file mounted on its name with `mount --bind`, or whatever a
// /proc link such as /dev/stdout or /proc/self/fd/N leads to, a regular file
// included). The data goes straight into it, so a failure can leave partial
// output and readers may see a mix: such a file is not replaced atomically.
// A FIFO that no process reads fails at once (ENXIO) instead of waiting for
// a reader. The name is opened without following links and must still be the
// file that was checked.
//
// Signals. write() holds SIGPIPE and SIGXFSZ back in the calling thread and
// takes back those its own writes raised, so a reader that quits or the
// file-size limit fails the write (EPIPE, EFBIG) instead of killing the
// process. commit() holds back every asynchronous signal while it names and
// renames the file, and a failing commit removes the named file before they
// are let through. A named temporary is there from construction to commit or
// abandon; a process killed in between by a signal it does not handle leaves
// it. A caller that wants signals (SIGINT, SIGTERM, ...) to leave nothing
// passes a SignalSlot (static storage) and handles those signals with a
// handler that calls AtomicFile::removeTemporary(slot) and then re-raises the
// signal with its default action (the gradient program does so for every
// signal whose default action ends it). The slot is filled with the signals
// held back, so there is no moment at which the temporary exists and the slot
// does not say where. (In a program with several threads, block those
// signals in the others or let the handler run anywhere: it only needs the
// slot.)
//
// Durability. By default commit() reports success only once the new file is
// on the disk under the name: the data is synced (fdatasync) before the
// rename, and the directory once after it (also for a missing target, and
// for a file written in place its data; a directory the caller may write
// but not read, mode 0300, cannot be opened to be synced, so its whole file
// system is, with syncfs). A write-back error the kernel reports then (a
// full thin-provisioned disk, a failing one: ENOSPC, EIO, EDQUOT) fails the
// commit, and before the rename the old file is kept; a failure of the
// directory's sync (or the file system's) is reported too, though the new
// file is in place by then. After a power failure or a system crash the
// path holds:
//   - ext4, xfs, btrfs and other journalling file systems: the old file or
//     the new one, whole; the new one whenever commit() had returned true.
//   - file systems without a journal (ext2, vfat): the same once commit()
//     returned true; a crash during it may leave what their repair tool
//     makes of the directory.
//   - network and FUSE file systems: what their server or daemon does with
//     a sync (some ignore it).
//   - tmpfs: nothing, as ever; the syncs cost nothing there.
// A named temporary (below) can outlive a crash in the middle of a save.
// Where the system will not sync the file at all (a pipe or device written
// in place, a file system without the call, a sandbox that forbids it with
// ENOSYS or EPERM) the save goes on without. Durability::unsynced gives the
// syncs up, for a file that is cheap to make again: readers still see the old
// file or the new one, but after a crash the path may hold an empty or
// partial file on xfs and on ext4 mounted noauto_da_alloc (both pictures
// lost), and on a thin-provisioned disk a write-back that fails after
// commit() went unreported, so a save that succeeded may have written
// nothing at all.
//
// Older kernels and sandboxes. Nothing depends on faccessat2 (Linux 5.8) or
// statx: where either is missing or refused (ENOSYS, EPERM) the write check
// is made with faccessat for the real ids (the permission bits in a set-id
// program) and the status with fstatat; a missing or refused xattr call is
// an attribute that cannot be carried over (above).
//
// std::bad_alloc is thrown, before the file system is touched, when the
// object's few hundred bytes of state cannot be allocated; nothing else
// throws.
// One message for a consumer below the level, instead of the errors of
// everything the header would go on to declare.
#if __cplusplus < 201703L
#error "<gradient/atomic_file.h> needs C++17 or later (compile with -std=c++17 or newer)"
#elif !defined(GRADIENT_ATOMIC_FILE_H)
#define GRADIENT_ATOMIC_FILE_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

namespace gradient {

class AtomicFile {
 public:
  // Where a named temporary is, for a signal handler: the directory's
  // descriptor (-1 while there is none) and the name in it.
  struct SignalSlot {
    std::atomic<int> directory{-1};
    char name[256] = {};
  };

  // What commit() waits for (see Durability above).
  enum class Durability {
    synced,    // the data and the rename on the disk before it returns
    unsynced,  // neither: faster, and nothing is known to survive a crash
  };

  // Holds nothing; write and commit fail with EBADF.
  AtomicFile() noexcept;
  // Finds the target and opens the file that will take its place (or the
  // target itself, in place). On failure `error` says why and the object
  // holds nothing; the file system is left as it was.
  AtomicFile(const std::string& target, std::error_code& error, SignalSlot* slot = nullptr,
             Durability durability = Durability::synced);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] bool isOpen() const noexcept;
  // True when the target is written in place rather than replaced.
  [[nodiscard]] bool inPlace() const noexcept;

  // Writes all `size` bytes, resuming after short writes and interruptions.
  // After a failure the object is abandoned: nothing more is written.
  bool write(const void* bytes, std::size_t size, std::error_code& error) noexcept;

  // Puts the new file in the target's place (or closes the target written in
  // place). Afterwards the object holds nothing, whatever the outcome.
  bool commit(std::error_code& error) noexcept;

  // Closes and removes the new file; the target stays as it was.
  void abandon() noexcept;

  // Removes the temporary the slot names, if any. Async-signal-safe.
  static void removeTemporary(SignalSlot& slot) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace gradient

#endif  // GRADIENT_ATOMIC_FILE_H
