// The target description GDB reads through qXfer:features:read: an M-profile
// core, so that GDB unwinds exception frames, and the system registers.
#pragma once

#include <string_view>

namespace gdb {

std::string_view target_description_xml();

}  // namespace gdb
