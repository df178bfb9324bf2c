// phase_pause.h: a test hook that holds a session at a named point of its work (a raster load's or update's phase,
// a step of a layer's or raster column's creation), so that a test can kill it there (kill -9) and check what the
// database kept.
#pragma once

// With TZE_TEST_PAUSE naming a folder in the session's environment, the first session to reach `phase` while the
// file <folder>/<phase> exists takes that file (removes it), makes <folder>/<phase>.paused and waits there while
// that file exists (ten minutes at most); any other session, and every session without the variable, goes on at
// once. Nothing a client sends reaches it.
void sv_phase_pause(const char* phase);
