/*
 * Board GPIO library as the terminal calls it, plus the controls of the
 * stand-in that takes its place on machines without the board.
 *
 * Every call returns a 32-bit status; 0 means success. The line id is the
 * GPIO line number (0 to 7); the bit mask argument is not used (pass 0).
 */
#ifndef BOARD_GPIO_H
#define BOARD_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the stand-in. */
#define BOARD_STATUS_OK               0u
#define BOARD_STATUS_NOT_INITIALIZED  0x101u
#define BOARD_STATUS_INVALID_ARGUMENT 0x102u
#define BOARD_STATUS_NOT_SUPPORTED    0x103u
#define BOARD_STATUS_MORE_DATA        0x104u

/* Board string ids used by the terminal. */
#define BOARD_STRING_MODEL    1u
#define BOARD_STRING_FIRMWARE 7u

#define BOARD_GPIO_LINES 8

/* The five calls of the library. */
uint32_t SusiLibInitialize(void);
uint32_t SusiBoardGetStringA(uint32_t id, char *buffer, uint32_t *length);
uint32_t SusiGPIOGetDirection(uint32_t id, uint32_t bitmask, uint32_t *direction);
uint32_t SusiGPIOSetDirection(uint32_t id, uint32_t bitmask, uint32_t direction);
uint32_t SusiGPIOGetLevel(uint32_t id, uint32_t bitmask, uint32_t *level);

/*
 * Controls of the stand-in (tests only).
 *
 * Levels: when the environment variable BOARD_SIM_GPIO_FILE names a file, a
 * level read returns the character at the line's position in the file's
 * first line ('1' reads 1; '0', a missing file, a short line or any other
 * character reads 0). Otherwise it returns the level set here.
 */
void BoardSimReset(void);                               /* levels 0, directions 0, strings and statuses to defaults, not initialised */
void BoardSimSetLevel(int line, int level);             /* level of an input line */
void BoardSimSetString(uint32_t id, const char *text);  /* board string; NULL removes it */
/* Makes a call return the status (0: back to normal). Names: "SusiLibInitialize",
   "SusiBoardGetStringA", "SusiGPIOGetDirection", "SusiGPIOSetDirection", "SusiGPIOGetLevel".
   Returns 0 when the name is unknown, 1 otherwise. */
int BoardSimForceStatus(const char *function, uint32_t status);
int BoardSimLevelReads(int line);                       /* level reads of a line since the last reset */

#ifdef __cplusplus
}
#endif

#endif
