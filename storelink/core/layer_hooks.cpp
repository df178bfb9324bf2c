// layer_hooks.cpp: the one hook record (layer_hooks.h). Zero-initialised before any constructor runs, so an
// upper folder's load-time setting cannot be overwritten, whatever the order of the library's initialisers.
#include "core/layer_hooks.h"

DB_LayerHooks db_layer_hooks{};
