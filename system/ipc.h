/* The recorder's programs talk through SysV IPC: one semaphore per shared resource, sixteen
 * message queues of 256-byte messages, and the shared segment.
 *
 * Processes, not threads, share these objects; the identifiers this library keeps are plain
 * per-process globals without a mutex. */
#ifndef DVR_SYSTEM_IPC_H
#define DVR_SYSTEM_IPC_H

#include "system/record.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/shm.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed keys, shared with programs outside this library: they never change. */
enum ipc_keys {
    IPC_KEY_SHARED_SEGMENT = 0x501, /* shared memory: the shared segment */
    IPC_KEY_SYSTEM_GLOBAL = 0x502,  /* the configuration record */
    IPC_KEY_INDEX_DB = 0x507,       /* the recording index database files */
    IPC_KEY_LOG_DB = 0x508,         /* the log databases */
    IPC_KEY_TIME = 0x509,           /* time conversions and time-zone queries */
    IPC_KEY_POS_LOG = 0x50A,        /* the POS event log file */
    IPC_KEY_I2C = 0x602,            /* the I2C bus */
    IPC_KEY_BACKUP_DB = 0x604,      /* the backup index files */
    IPC_KEY_USER_LOG = 0x609,       /* save_user_log.txt */
    IPC_KEY_FLASH = 0x610,          /* the flash block of the configuration copy */
    IPC_KEY_MSG_QUEUE_FIRST = 0x1000 /* queue index i has key 0x1000 + i */
};

#define MSG_QUEUE_COUNT 16

/* ---- Semaphores ----------------------------------------------------------------------
 * The lock of each set is its semaphore 0, 1 when free and 0 when taken. Taking it subtracts
 * 1 with undo, so a process that dies holding it gives it back; releasing sets it to 1, so a
 * release of a free semaphore leaves it at 1. A set this library makes holds a second
 * semaphore, 0 until the set is initialised and 1 after, which no caller needs to know of.
 * An identifier of -1 means none. */

/* Creates the semaphore with value 1 (mode 0600), or attaches to an existing one without
 * touching its value. -1 after perror("init_sem() failed"). An existing one that its maker
 * has not initialised yet is waited for; one still at 0 that no process has operated on 30
 * seconds later (its maker was killed before setting it to 1) is set to 1, by one operation
 * that succeeds once, with a debug line. */
int init_sem(key_t key);

/* Attaches to an existing semaphore (found half made: as init_sem); when there is none,
 * init_sem(key). */
int get_sem(key_t key);

/* Waits until the semaphore is free and takes it: 0, or -1 (also for an identifier of -1).
 * A signal that interrupts the wait does not end it. */
int wait_sem(int sem_id);

/* Takes the semaphore without waiting: 0 when taken, -1 when busy or on failure. */
int try_wait_sem(int sem_id);

/* Sets the value to 1: 0, or -1 after perror("signal_sem_wait_signal(): semctl"). */
int signal_sem_wait_signal(int sem_id);

/* Removes the semaphore set: the platform's result. */
int sem_remove(int sem_id);

/* Creates a semaphore (value 1) on the first free key of base to base + 599 and prints
 * "streamer live seme key = KEY"; -1 when there is none. */
int find_free_sem_key(key_t base);

/* ---- Message queues -------------------------------------------------------------------
 * Queue index i (0 to 15) is the queue with key 0x1000 + i; its messages carry i as their
 * type, and receivers select on it.
 *
 * A message is a type word followed by 256 text bytes, handed to msgsnd/msgrcv as it is.
 * The type is a C long: on the recorders (32-bit ARM) the message is 4 + 256 = 260 bytes,
 * on a 64-bit host 8 + 256 = 264 bytes. The 256 text bytes are laid out identically on
 * every target, words little-endian and unaligned: read and write them with rec_get_u32 /
 * rec_set_u32 and the offsets below. Bytes a sender does not set are zero. */

#define QUEUE_MSG_TEXT_SIZE 256

/* Fields of the text (system/record.h): name, offset, count, width in bytes, kind. */
#define QUEUE_MSG_FIELDS(F, R)           \
    F(R, sender, 0, 1, 4, u32)           \
    F(R, command, 4, 1, 4, u32)          \
    F(R, argument, 8, 1, 4, u32)         \
    F(R, payload, 12, 1, 244, bytes)

DVR_RECORD_CONSTANTS(QUEUE_MSG, QUEUE_MSG_FIELDS)

typedef struct queue_msg {
    long type;
    unsigned char text[QUEUE_MSG_TEXT_SIZE];
} queue_msg;

/* Creates or attaches all 16 queues (mode 0644); a queue that cannot be made is reported
 * ("msgget" through perror, then "Error create msg queue, key=KEY") and tried again on its
 * next use. Returns 1. */
int msg_queue_init(void);

/* Sends the message to queue `index` without ever waiting (`flags` is ignored): 1 sent,
 * 0 queue full (the message is dropped and a line says so), -1 on an index outside 0 to 15
 * or another failure. The message's type is sent as the caller set it. */
int msg_send(int index, const queue_msg *message, int flags);

/* Receives the first message of type `index` from queue `index`, with the platform's
 * receive flags (0 waits, IPC_NOWAIT does not): 256, the text bytes, or -1. A message whose
 * text is not 256 bytes long is taken off the queue and dropped with a debug line, and the
 * receive goes on with the next. */
int msg_recv(int index, queue_msg *buffer, int flags);

/* 1 when a message was waiting and received, else 0. */
int msg_recv_nowait(int index, queue_msg *buffer);

/* Discards the waiting messages of every type, whatever their length: index 0 empties all
 * 16 queues, 1 to 15 one queue. Returns the result of the last receive (-1 once a queue is empty); an index
 * outside 0 to 15 does nothing and gives -1. */
int msg_flush(int index);

/* Removes the 16 queues; the result of the last removal. This process keeps their old
 * identifiers, so its later sends fail until it restarts. */
int msg_queue_remove_all(void);

/* Queue 8, sender 10, command 17, argument 240; payload: u16 code at 0, u32 value at 2,
 * then at most 234 bytes of text at 6 (no terminator when it fills them). */
int msg_send_text(uint32_t value, uint16_t code, const char *text);

/* Queue 6, the caller's sender word, command 8 or 9, payload u32 1 at 0 and u16 0xFFFF
 * at 8; or command 14 without payload. The result of msg_send. */
int msg_send_cmd8_q6(uint32_t sender);
int msg_send_cmd9_q6(uint32_t sender);
int msg_send_cmd14_q6(uint32_t sender);

/* The time module's notifications: queue 6, the caller's sender word, command 18 or 19,
 * without payload. The result of msg_send. */
int msg_send_cmd18_q6(uint32_t sender);
int msg_send_cmd19_q6(uint32_t sender);

/* Command 14 to queue 5 (sender 1) or to queue 8 (sender word 0), without payload. The
 * result of the send is not looked at: 1. */
int msg_send_cmd14_q5(void);
int msg_send_cmd14_q8(void);

/* ---- Shared memory ------------------------------------------------------------------- */

/* Creates or gets the segment (IPC_CREAT | 0644): its identifier, or -1. */
int shm_create(key_t key, size_t size);

/* Attaches the segment anywhere: its address, or (void *)-1. */
void *shm_attach(int shm_id);

int shm_detach(const void *address);
int shm_remove(int shm_id);
int shm_stat(int shm_id, struct shmid_ds *record);

#ifdef __cplusplus
}
#endif

#endif
