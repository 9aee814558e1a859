// Output the program could not write is a failure it reports, as console
// tools do: one line on standard error, and status 1.
#pragma once

// Puts a buffer in front of std::cout's and std::wcout's own that passes all
// to them and keeps the reason of the first write that failed. Call it first
// in main, before any output: the C library may drop what it could not
// write, and with it the reason, long before the program ends.
void keep_write_errors();

// Flushes standard output, wide and narrow. When anything written to it was
// lost (a full disk, a closed pipe while SIGPIPE is ignored), says so on
// standard error in one line naming the error, "parallel-demo: write error:
// No space left on device", and returns 1 in place of a `status` of 0;
// returns `status` otherwise.
int checked_output(int status);
