// engine_state.h: the engine's shared state that every other source of the engine calls down to and that calls
// nothing above it: the thread list, each instance's error stack, the message table and the master lock.
// LE_init and LE_done (engine.cpp) start and stop it; everything else reaches it through le_engine.h.
#pragma once

#include <cstddef>

#include "placecore/le_engine.h"

namespace placecore {

// Creates the thread-list and master mutexes and builds the message table (g_ErrorMessages and the other texts,
// sorted by code). Returns 0, the mutex's failure, or LE_OUT_OF_MEMORY; on a failure nothing is kept.
int engine_state_start();
// Frees the message table (under the master lock) and destroys both mutexes.
void engine_state_stop();

// Adds instance to the thread list under the calling thread (once), or takes it out.
void register_instance(LE_INSTANCE* instance);
void unregister_instance(LE_INSTANCE* instance);

// The engine's message of code (-501..-570) with its "%s" filled with info, into out ("" for a code without a
// row).
void engine_message(int code, const char* info, char* out, size_t cap);

// Copies src ("" for null) into dst, cut to cap bytes.
void copy_text(char* dst, size_t cap, const char* src);

}  // namespace placecore
