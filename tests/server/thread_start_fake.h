// Lets a test make the process's next thread starts fail, as they do when the system is
// out of threads or memory.
#pragma once

// The next count calls of pthread_create fail with EAGAIN.
void ThreadStartFake_failNext(int count);
