// What the platform headers define, listed by scripts/register_catalog.py.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

struct CatalogMember {
    std::string_view block;  // the struct, e.g. TIM_TypeDef
    std::string_view name;
    std::size_t offset;
    std::size_t size;          // of the whole member (an array's all elements)
    std::size_t element_size;  // of one register
};

struct CatalogPeripheral {
    std::string_view name;
    std::string_view block;
    std::uint32_t address;
};

struct CatalogConstant {
    std::string_view name;
    std::int64_t value;
};

extern const std::vector<CatalogMember> catalog_members;
extern const std::vector<CatalogPeripheral> catalog_peripherals;
extern const std::vector<CatalogConstant> catalog_constants;
extern const std::vector<CatalogConstant> catalog_irqs;
