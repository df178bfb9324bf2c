// stream_plugin_hooks.cpp: the plug-in releases the stream records call (streams.h), which the plug-in host sets
// when the library loads. A file of its own below both, so that neither calls the other.
#include "server/streams.h"

extern "C" {

SV_StreamPluginHooks sv_stream_plugin_hooks = {nullptr, nullptr};

}  // extern "C"
