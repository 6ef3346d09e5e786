// The interface header as a C++ translation unit.
#include "varkos2/varkos2_plugin.h"
int varkos2_header_compiles_as_cpp() { return static_cast<int>(sizeof(HvStatusSet)); }
