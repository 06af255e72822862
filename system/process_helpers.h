/* Processes by name through /proc, sleeps, commands with their output, and a key from the
 * console. Diagnostics go to standard output. */
#ifndef DVR_SYSTEM_PROCESS_HELPERS_H
#define DVR_SYSTEM_PROCESS_HELPERS_H

#include "system/abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State bits, from the state letter of /proc/<pid>/stat; any other letter has none. */
#define PROC_STATE_RUNNING 0x01  /* R */
#define PROC_STATE_SLEEPING 0x02 /* S */
#define PROC_STATE_DISK_WAIT 0x04 /* D */
#define PROC_STATE_ZOMBIE 0x08   /* Z */
#define PROC_STATE_STOPPED 0x10  /* T */
#define PROC_STATE_PAGING 0x20   /* W */

#define PROC_INFO_TEXT_SIZE 256

/* One process as proc_get_info finds it (524 bytes). Texts are NUL-terminated. */
typedef struct proc_info {
    char cwd[PROC_INFO_TEXT_SIZE];  /* its current directory */
    char name[PROC_INFO_TEXT_SIZE]; /* last component of its executable's path; without one
                                       (kernel threads, zombies) the name in its stat line */
    int32_t pid;
    int32_t ppid;
    uint32_t state;                 /* state bits */
} proc_info;

/* 1 when every character is a decimal digit (also for ""), 0 otherwise and for NULL. */
int str_is_number(const char *text);

/* The state bit of a process; 0 for a letter without one or a process that is gone.
 * Prints the stat line and what was read of it. */
uint32_t proc_get_state(int pid);

/* Fills a zeroed *info; returns the pid read from the stat line, 0 when info is NULL or the
 * process's stat file cannot be read (info then stays zeroed). */
int proc_get_info(int pid, proc_info *info);

/* The number of processes named name whose state bits share a bit with state_mask. */
int proc_count_by_name(const char *name, uint32_t state_mask);

/* Stores the ids of at most max processes named name into pids, in the order of /proc,
 * and returns how many it stored. */
int proc_get_pids(const char *name, int max, int *pids);

/* As proc_get_pids, also storing each process's state bits into states; prints
 * "PID NAME status BITS" for each stored process that is a zombie. */
int proc_get_pids_by_name(const char *name, int max, int *pids, uint32_t *states);

/* Sleeps; 0, or -1 with errno as nanosleep(2) gives them. */
int sleep_ms(int milliseconds);

/* Returns once the seconds have passed, counted in whole seconds of a clock that setting
 * the date does not move, sleeping 1,000 ms at a time. */
void sleep_seconds(int seconds);

/* Runs a fixed command line through /bin/sh and reads its output into output: at most
 * size - 1 bytes, NUL-terminated, the rest of the buffer cleared; size 0 reads nothing.
 * Prints what was read. 1 when the command was started, 0 (and two lines) when not.
 * A name that comes from outside never goes into the command line: see system_fun_argv. */
int system_fun(const char *command, int size, char *output);

/* As system_fun, for a command with arguments that no shell sees: argv[0] (looked up in
 * PATH when it has no slash) with argv[1]..., ended by NULL. Its standard input is empty
 * (/dev/null); with size 0 its output is dropped. 0 also when argv[0] cannot be run. */
int system_fun_argv(const char *const argv[], int size, char *output);

/* Reads one character from the console: standard input becomes /dev/console. EOF when
 * nothing can be read. */
int console_getchar(void);

#ifdef __cplusplus
}
#endif

#endif
