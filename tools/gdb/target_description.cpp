#include "gdb/target_description.hpp"

#include <string>

#include "gdb/target.hpp"

namespace gdb {

namespace {

std::string register_element(std::size_t number) {
    const std::string_view name = REGISTER_NAMES[number];
    std::string type = "uint32";
    if (name == "sp" || name == "msp" || name == "psp") {
        type = "data_ptr";
    } else if (name == "pc") {
        type = "code_ptr";
    } else if (number < static_cast<std::size_t>(Register::XPSR)) {
        type = "int";
    }
    return "<reg name=\"" + std::string(name) + "\" bitsize=\"32\" regnum=\"" + std::to_string(number) +
           "\" type=\"" + type + "\"/>";
}

std::string build() {
    // GDB knows the first feature by name; the second holds the stack
    // pointers by their own names and the mask and control registers.
    std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
        "<target version=\"1.0\"><architecture>arm</architecture>"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">";
    for (std::size_t r = 0; r < REGISTER_COUNT; ++r) {
        if (r == static_cast<std::size_t>(Register::MSP)) {
            xml += "</feature><feature name=\"org.gnu.gdb.arm.m-system\">";
        }
        xml += register_element(r);
    }
    xml += "</feature></target>";
    return xml;
}

}  // namespace

std::string_view target_description_xml() {
    static const std::string xml = build();
    return xml;
}

}  // namespace gdb
