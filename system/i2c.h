/* Register access on the board's I2C bus through the SoC vendor's driver /dev/i2c.
 *
 * The device is opened on the first access and kept for the life of the process; one
 * semaphore (0x602) serialises the bus between all the recorder's processes, held only
 * around the one driver call. A failed driver call prints the operation's line on standard
 * output and gives -1. */
#ifndef DVR_SYSTEM_I2C_H
#define DVR_SYSTEM_I2C_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens /dev/i2c read-write (on failure the descriptor stays -1 after the line
 * "open erro, iic_open( ) : REASON" on standard error), then makes or attaches the bus
 * semaphore when it is not yet. */
void iic_open(void);
/* Closes the device: the platform's result. The next access opens it again. */
int iic_close(void);
/* Sets the bus semaphore free, whoever holds it: signal_sem_wait_signal's result (0 when it
 * was never made). */
int iic_unlock(void);

/* One-byte register and data: 0 or -1 for the write, the byte (0..255) or -1 for the read. */
int iic_write(int chip, int reg, int value);
int iic_read(int chip, int reg);

/* Four-byte register and data (the ZQ948): 0 or -1; the 32-bit value read, or -1 (a value of
 * all ones cannot be told from a failure). */
int iic_write_zq948(int chip, int reg, int value);
int iic_read_zq948(int chip, int reg);

/* The 8-bit I/O expander (PCA8574): 0 or -1; the port's byte (0..255) or -1. */
int iic_write_pca8574(int chip, int value);
int iic_read_pca8574(int chip);

#ifdef __cplusplus
}
#endif

#endif
