// Crash points of a rewrite: the operation is killed at each of its system calls (and, where
// it works between them, at random instants), and the system calls of a run that is not
// killed are checked for the order a power cut needs. Every rewrite of the library gets a row
// in one table (tests/crash/rewrites_test.cpp, tests/README.md).
//
// The kills stop the operation under ptrace: run it in a world (tests/README.md) that holds
// its files, and not under qemu-user, which does not pass ptrace on (emulator.hpp). The
// operation runs in a child of its own process group; the programs it starts are traced and
// killed with it. While it runs, the caller has no other child to wait for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dvr::test::crash {

// A file's content: `bytes`, then `zeros` zero bytes, laid out as a hole (a log past its
// size limit costs no memory).
struct Content {
    std::string bytes;
    off_t zeros = 0;
};

// Files of a rewrite's directory by absolute path; nullopt: no such file.
using Files = std::map<std::string, std::optional<Content>>;

// What the system calls of a run that is not killed must show. The "temporary" is the file
// that the rename over the target moves.
enum Check : unsigned {
    // The resource's lock is held from the first read of the target to the rename.
    lock_from_first_read = 1u << 0,
    // The same from the last read of the target before the rename (the catch-up read of a
    // rebuild that built its temporary without the lock).
    lock_from_catch_up_read = 1u << 1,
    // Files of the target's directory are written only through the temporary (and the
    // row's `also_written`), and the temporary lies in that directory.
    written_only_to_temporary = 1u << 2,
    // fsync of the temporary after its last write and before the rename.
    temporary_synced_before_rename = 1u << 3,
    // fsync of the target's directory after the rename.
    directory_synced_after_rename = 1u << 4,
    // The target is never unlinked, truncated, opened or mapped for writing, written or
    // renamed away: it is only replaced by the rename.
    target_kept = 1u << 5,

    // What a temp+fsync+rename rewrite under a lock shows.
    replaced_under_lock = lock_from_first_read | written_only_to_temporary |
                          temporary_synced_before_rename | directory_synced_after_rename | target_kept,
    // The same without a lock.
    replaced = written_only_to_temporary | temporary_synced_before_rename |
               directory_synced_after_rename | target_kept,
};

// One rewrite: how to run it and the files before and after.
struct Rewrite {
    std::string name;                 // the test's name: letters, digits and '_'
    std::string target;               // the file it replaces (absolute, no links on the way)
    Files before;                     // laid out before each run; all in the target's directory
    Files after;                      // what a finished run leaves there, and nothing else
    // States a kill may leave besides `before` and `after` that read as one of them and that
    // the next run completes: a rewrite in place whose steps each keep the file whole (a
    // record written into a free slot, then the header that counts it). Empty for most.
    std::vector<Files> between;
    std::function<void()> setup;      // once, before the runs: mounts, records, settings
    // Once in the row's world, after `setup`: what only a world can make (rows are made
    // outside any), filled into the row: recordings from the recorder's generator and the
    // records a rebuild makes of them, into `before` and `after`.
    std::function<void(Rewrite&)> made_in_world;
    std::function<void()> operation;  // the rewrite as its callers call it (a throw: it failed)
    key_t lock = 0;                   // the resource's semaphore key; 0: none
    unsigned checks = 0;              // `Check` bits for the system calls
    std::vector<std::string> also_written;  // other files of the directory that it may write
    bool work_between_calls = false;  // also killed at random instants (a sort in memory)
    // Whether the operation throws when the rewrite fails; false for a rewrite whose function
    // gives no result, which may then end with the old files and no failure.
    bool reports_failure = true;
    // States a failed call may leave besides `before` and `after`, whatever the result: an
    // operation of several steps that works around a failed one, each file whole and true to
    // what is on the disk (a recording that could not be deleted keeps its record).
    std::vector<Files> partial;
    // A long rewrite's kill at every system call is spread over this many tests, each
    // killing at every this-many-th call, which ctest runs side by side.
    int kill_parts = 1;
    // For the failure table, of a rewrite that reads the disk (a rebuild, a check), which must
    // take no failed look, open, read or listing for an answer:
    // - `looks_fail`: its looks at paths (stat) are made to fail too, and its opens once more
    //   with EACCES, an error that is not the process's own as EMFILE is. The operation itself
    //   must not look at its files then (its own checks would fail).
    // - `every_failure_reported`: every call made to fail must end in the failure value (or a
    //   state of `partial`), not in success; calls on the files of `also_written` and the sync
    //   of the target's directory after the rename excepted. For a rewrite that has no second
    //   way to its result (a check's later phase mends what an earlier one could not).
    bool looks_fail = false;
    bool every_failure_reported = false;
};

// The row's name, for a parameterized test's name.
void PrintTo(const Rewrite& row, std::ostream* out);

// Lays out `row.before` in the target's directory: its regular files and links go first,
// subdirectories stay.
void lay_out(const Rewrite& row);

// Kills the operation at the entry of its 1st, 2nd, ... system call until a run ends
// without being killed. After each kill the files are `before`, `after` or one of `between`
// byte for byte and
// the lock is free; a second run then leaves `after` and nothing else in the directory (a
// stale temporary neither stops it nor stays). What went wrong, one line each; empty when
// nothing did. The series stops at the first run that went wrong. With `parts` > 1 only the
// share `part` (1 to `parts`) of the kills: at calls part, part + parts, part + 2 parts ...
std::vector<std::string> kill_at_each_call(const Rewrite& row, int part = 1, int parts = 1);

// The same checks, with kills at `runs` random instants of a run (seeded), for work that has
// no system call to stop at.
std::vector<std::string> kill_at_random_instants(const Rewrite& row, std::uint32_t seed, int runs);

// Records the system calls of one run that is not killed and checks them against
// `row.checks`; the run must leave `after`.
std::vector<std::string> check_call_order(const Rewrite& row);

// The failure table (x86_64): records one run, then runs the operation again once for the
// first call of each kind on each file it made, that call made to fail as a disk or the
// system may fail it (opens EMFILE, reads and getdents EIO, writes ENOSPC, fsync and rename
// EIO; the later calls of a kind on a file fail the same way; in a row whose looks fail also
// each look at a path, EIO, and each open again with EACCES). Each run must end with the
// failure value (the operation throws) and `before` (or one of `between`), or with success
// and `after` (not in a row whose every failure is reported), or in one of `partial`; no
// temporary left, the lock free. A sync of the target's directory after the rename may also
// fail with `after`: the rename was made. What went wrong, one line each.
std::vector<std::string> fail_each_kind_of_call(const Rewrite& row);

// errno of PTRACE_TRACEME in a child; 0 when it can be traced.
int ptrace_error();

// One system call of a recorded run, as the checks and their messages see it.
struct Call {
    long number = -1;
    std::string name;                 // "openat", "write" ... ("syscall 123" if not decoded)
    std::uint64_t args[6] {};
    std::int64_t result = 0;          // -errno on failure
    std::string fd_path;              // the descriptor argument's file ("pipe:[..]" ...)
    std::string path, new_path;       // path arguments, absolute (rename: from, to)
    int open_flags = 0;               // open, openat ...: the flags
    int sem_change = 0;               // semop: the sum of the operations
    bool succeeded() const { return result >= 0; }
};

// The system calls of one unkilled run of `operation` in a child (its files as they are).
// Throws std::runtime_error when it cannot be traced or does not end with status 0.
std::vector<Call> record_calls(const std::function<void()>& operation);

// One run of `operation` in a traced child (x86_64), each of its calls on files for which
// `error_of` gives an errno made to fail with it, as a disk fails it (the call is not made):
// for an error this machine's disks cannot be made to give (EIO). The child's wait status
// (exit 0: the operation returned) and the calls made to fail, described as the findings
// name them ("unlinkat /hdda/...").
struct FailingRun {
    int status = 0;
    std::vector<std::string> failed;
};
FailingRun run_failing(const std::function<void()>& operation, const std::function<int(const Call&)>& error_of);

// Findings of `checks` on recorded calls (`lock_id`: the semaphore's identifier or -1).
std::vector<std::string> check_calls(const std::vector<Call>& calls, const Rewrite& row, int lock_id);

}  // namespace dvr::test::crash
