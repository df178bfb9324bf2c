// local_time.h: local wall-clock times turned into seconds since 1970, safely beside the process's other threads.
#pragma once

#include <ctime>

extern "C" {

// mktime of *tm (local time; tm_isdst as the caller set it, normalised fields written back). The C library rereads
// the time-zone setting on every call; sessions of a direct-connect process call this from many threads at once,
// so the calls are taken one at a time. Returns the seconds, or -1 as mktime does.
time_t db_local_mktime(struct tm* tm);
}
