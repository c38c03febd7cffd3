/* A heap corruption that the C library finds inside free(), put into a running daemon
 * through LD_PRELOAD: once the file named by TWUSBD_CORRUPT_TRIGGER exists, a thread of
 * this library overruns a block by 16 bytes and frees it. glibc then aborts from within
 * free() with its arena lock held, so a SIGABRT handler that allocates never returns. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Above the thread cache's and the fast bins' sizes: freed under the arena lock. */
#define BLOCK_SIZE 4096
#define OVERRUN 16

static void *corruptOnTrigger(void *trigger)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    while (access((const char *)trigger, F_OK) != 0)
        nanosleep(&pause, NULL);
    char *block = malloc(BLOCK_SIZE);
    /* volatile: the compiler may not prove the overrun away. */
    volatile char *bytes = block;
    for (size_t i = 0; i < BLOCK_SIZE + OVERRUN; i++)
        bytes[i] = (char)0xff;
    free(block);
    return NULL;
}

__attribute__((constructor)) static void startCorruptor(void)
{
    const char *trigger = getenv("TWUSBD_CORRUPT_TRIGGER");
    if (!trigger)
        return;
    /* The daemon's own copy: the variable may change under it. */
    char *copy = strdup(trigger);
    pthread_t thread;
    if (copy && pthread_create(&thread, NULL, corruptOnTrigger, copy) == 0)
        pthread_detach(thread);
}
