/* The interface header as a C translation unit. */
#include "varkos2/varkos2_plugin.h"
int varkos2_header_compiles_as_c(void) { return (int)sizeof(PluginDataBlock); }
