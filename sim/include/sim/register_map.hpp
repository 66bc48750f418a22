// A model's registers, each declared once: which register of the reference
// it is (its offset, reset, fields and their access kinds come from
// sim/chip_registers.hpp, never retyped), where its value lives, what a
// write does beyond storing it, what a read returns, and which of its fields
// the model does not implement. Reads, peeks and writes through the APB
// bridge, and their findings (an offset with no register, a narrow write
// that reaches the whole register, a register or field not modelled), all
// follow from that one declaration.
//
// A store follows each field's access kind in the reference: rw bits take
// the written value, rc_w0 flags clear where 0 is written, rc_w1 flags
// where 1 is, and read-only and write-only bits keep what the model holds
// (a write-only field acts through the register's handler). A register
// without fields takes the register's own access kind for all its bits.
//
// What is checked when the declaration compiles (a declaration that breaks
// one does not compile, the failing check named in the error):
// - every register of the block is declared, once: modelled, or declared
//   not modelled with the reason findings give;
// - a declared register is one of the block's, and an unimplemented field
//   one of its register's fields.
// reset() gives each register's home its reset value from the reference.
//
// The dispatch is one lookup in a table of the block's words, built at
// compile time: no search through the registers on a hot path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "sim/chip_registers.hpp"
#include "sim/device.hpp"

namespace sim {

namespace register_map_detail {

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr std::uint32_t bits_of(const chip::Register& reg, chip::Access access) {
    if (reg.field_count == 0) {
        return reg.access == access ? reg.writable : 0U;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < reg.field_count; ++i) {
        if (reg.fields[i].access == access) {
            bits |= reg.fields[i].mask;
        }
    }
    return bits;
}

// Thrown only while a declaration is evaluated at compile time, where it
// stops the build with the message in the error.
struct DeclarationError {
    const char* what;
};

}  // namespace register_map_detail

template <typename Model>
class RegisterDecl {
public:
    using Home = std::uint32_t& (*)(Model&);
    using Value = std::uint32_t (Model::*)() const;
    using Written = void (Model::*)(std::uint32_t old_value, std::uint32_t written);
    using ReadEffect = void (Model::*)();

    // The register of `block` at `offset`; an offset where the reference
    // lists none does not compile.
    constexpr RegisterDecl(const chip::Block& block, std::uint32_t offset) : ref_(find(block, offset)) {
        using chip::Access;
        stored_ = register_map_detail::bits_of(*ref_, Access::ReadWrite);
        clear_on_0_ = register_map_detail::bits_of(*ref_, Access::ClearByWriting0);
        clear_on_1_ = register_map_detail::bits_of(*ref_, Access::ClearByWriting1);
    }

    // Where the value lives: `in<&Model::member>()`, or the element `Index`
    // of an array member.
    template <auto Member>
    constexpr RegisterDecl in() const {
        RegisterDecl d = *this;
        d.home_ = [](Model& m) -> std::uint32_t& { return m.*Member; };
        return d;
    }
    template <auto Member, std::size_t Index>
    constexpr RegisterDecl in() const {
        RegisterDecl d = *this;
        d.home_ = [](Model& m) -> std::uint32_t& { return (m.*Member)[Index]; };
        return d;
    }
    // What a read and a peek return, where it is not the stored value.
    constexpr RegisterDecl reads(Value value) const {
        RegisterDecl d = *this;
        d.value_ = value;
        return d;
    }
    // What a read by software does before its value is taken, which a peek
    // does not (the first half of a flag's read-then-write clearing).
    constexpr RegisterDecl on_read(ReadEffect effect) const {
        RegisterDecl d = *this;
        d.on_read_ = effect;
        return d;
    }
    // What a peek returns (dumps, tests), where it is not what a read does:
    // state a read does not show, as a write-only field's.
    constexpr RegisterDecl peeks(Value value) const {
        RegisterDecl d = *this;
        d.peek_ = value;
        return d;
    }
    // Called after each write has been stored, with the value before it and
    // the word written.
    constexpr RegisterDecl then(Written written) const {
        RegisterDecl d = *this;
        d.written_ = written;
        return d;
    }
    // Fields the model does not implement: setting one is a finding named
    // after it ("TIM2.CR1.DIR: set, but it is not modelled").
    template <typename... Fields>
    constexpr RegisterDecl unimplemented(const Fields&... fields) const {
        RegisterDecl d = *this;
        (d.add_unimplemented(fields), ...);
        return d;
    }
    // Every field of the register but `implemented` is unimplemented.
    template <typename... Fields>
    constexpr RegisterDecl unimplemented_except(const Fields&... implemented) const {
        RegisterDecl d = *this;
        std::uint32_t kept = 0;
        ((kept |= d.own_field(implemented).mask), ...);
        for (std::size_t i = 0; i < ref_->field_count; ++i) {
            if ((ref_->fields[i].mask & kept) == 0U) {
                d.unimplemented_ |= ref_->fields[i].mask;
            }
        }
        return d;
    }
    // A register the model does not implement at all: it reads 0 and a
    // write is dropped, each with a finding that gives `reason`
    // ("TIM2.DMAR: read; DMA bursts are not modelled").
    // A register that keeps what is written but does not act on it: each
    // write is a finding that gives `reason` ("SPI1.DR: written, but the
    // SPI and I2S transfers are not modelled"); reads are none.
    constexpr RegisterDecl write_not_modelled(const char* reason) const {
        RegisterDecl d = *this;
        d.write_not_modelled_ = reason;
        return d;
    }
    constexpr RegisterDecl not_modelled(const char* reason) const {
        RegisterDecl d = *this;
        d.not_modelled_ = reason;
        d.stored_ = d.clear_on_0_ = d.clear_on_1_ = 0;
        return d;
    }

    constexpr const chip::Register& reference() const { return *ref_; }
    constexpr bool has_home() const { return home_ != nullptr; }
    constexpr bool is_modelled() const { return not_modelled_ == nullptr; }

    // The value as software reads it, with the read's effect.
    std::uint32_t read(Model& model) const {
        if (on_read_ != nullptr) {
            (model.*on_read_)();
        }
        return held_value(model);
    }
    std::uint32_t peek(Model& model) const { return peek_ != nullptr ? (model.*peek_)() : held_value(model); }

    // The word as the APB bridge hands it to the register, its findings
    // already reported.
    void store(Model& model, std::uint32_t word) const {
        std::uint32_t old_value = 0;
        if (home_ != nullptr) {
            std::uint32_t& held = home_(model);
            old_value = held;
            held = (held & ~stored_) | (word & stored_);
            held &= ~(clear_on_0_ & ~word) & ~(clear_on_1_ & word);
        }
        if (written_ != nullptr) {
            (model.*written_)(old_value, word);
        }
    }

    void reset(Model& model) const {
        if (home_ != nullptr) {
            home_(model) = ref_->reset;
        }
    }

    constexpr const char* not_modelled_reason() const { return not_modelled_; }
    constexpr const char* write_not_modelled_reason() const { return write_not_modelled_; }
    constexpr std::uint32_t unimplemented_bits() const { return unimplemented_; }

private:
    std::uint32_t held_value(Model& model) const {
        if (value_ != nullptr) {
            return (model.*value_)();
        }
        return home_ != nullptr ? home_(model) : 0U;
    }

    static constexpr const chip::Register* find(const chip::Block& block, std::uint32_t offset) {
        for (std::size_t i = 0; i < block.count; ++i) {
            if (block.registers[i].offset == offset) {
                return &block.registers[i];
            }
        }
        throw register_map_detail::DeclarationError{"no register of the block starts at this offset"};
    }

    // `field` as one of this register's own; any other does not compile.
    template <typename F>
    constexpr const chip::Field& own_field(const F& field) const {
        static_assert(std::is_same_v<F, chip::Field>, "a register's fields are chip::Fields");
        for (std::size_t i = 0; i < ref_->field_count; ++i) {
            const chip::Field& own = ref_->fields[i];
            if (own.mask == field.mask && register_map_detail::same_text(own.name, field.name)) {
                return own;
            }
        }
        throw register_map_detail::DeclarationError{"a field that is not one of its register's"};
    }
    template <typename F>
    constexpr void add_unimplemented(const F& field) {
        unimplemented_ |= own_field(field).mask;
    }

    const chip::Register* ref_;
    Home home_ = nullptr;
    Value value_ = nullptr;
    Value peek_ = nullptr;
    ReadEffect on_read_ = nullptr;
    Written written_ = nullptr;
    std::uint32_t stored_ = 0, clear_on_0_ = 0, clear_on_1_ = 0;
    std::uint32_t unimplemented_ = 0;
    const char* not_modelled_ = nullptr;
    const char* write_not_modelled_ = nullptr;
};

// The registers of one block behind an APB bridge, as a model declares them.
// `register_bits` is the registers' width as a write lands (the word is cut
// to it; 0: each register's own from the reference). `Words` is the block's
// span in words.
template <typename Model, std::size_t Count, std::size_t Words = 256>
class RegisterMap {
public:
    using Decl = RegisterDecl<Model>;

    constexpr RegisterMap(const chip::Block& block, const Decl (&decls)[Count], unsigned register_bits = 0)
        : block_(&block), decls_(std::to_array(decls)), register_bits_(register_bits) {
        using register_map_detail::DeclarationError;
        index_.fill(NONE);
        static_assert(Count < NONE, "more registers than the index can name");
        for (std::size_t i = 0; i < Count; ++i) {
            const chip::Register& reg = decls_[i].reference();
            bool in_block = false;
            for (std::size_t r = 0; r < block.count; ++r) {
                in_block = in_block || &block.registers[r] == &reg;
            }
            if (!in_block) {
                throw DeclarationError{"a register declared from another block"};
            }
            for (std::uint32_t offset = reg.offset; offset < reg.offset + reg.size; offset += 4) {
                if (offset / 4 >= Words) {
                    throw DeclarationError{"a register beyond the block's span"};
                }
                if (index_[offset / 4] != NONE) {
                    throw DeclarationError{"a register declared twice"};
                }
                index_[offset / 4] = static_cast<std::uint8_t>(i);
            }
        }
        for (std::size_t r = 0; r < block.count; ++r) {
            if (index_[block.registers[r].offset / 4] == NONE) {
                throw DeclarationError{"a register of the block left undeclared: declare it, or not_modelled()"};
            }
        }
    }

    // The declaration at `offset` (any byte of its word), or null.
    constexpr const Decl* at(std::uint32_t offset) const {
        const std::uint32_t word = offset / 4;
        return word < Words && index_[word] != NONE ? &decls_[index_[word]] : nullptr;
    }

    // A side-effect-free read: the value as software would read it.
    std::uint32_t peek(Model& model, std::uint32_t offset, unsigned size) const {
        const Decl* decl = at(offset);
        return decl != nullptr ? narrow_read(decl->peek(model), offset, size) : 0U;
    }

    // A read by software: `name` is the block as findings name it.
    std::uint32_t read(Model& model, const Reporter& report, const char* name, std::uint32_t offset,
                       unsigned size) const {
        const Decl* decl = at(offset);
        if (decl == nullptr) {
            report.no_register(name, offset & ~3U, false);
            return 0;
        }
        if (!decl->is_modelled()) {
            report(qualified(name, *decl) + ": read; " + decl->not_modelled_reason());
        }
        return narrow_read(decl->read(model), offset, size);
    }

    // Where a write lands, with its findings reported: the register's
    // declaration (null where the block has none, or where the register is
    // not modelled, so nothing is stored) and the word it receives.
    struct Landing {
        const Decl* decl;
        std::uint32_t word;
    };
    Landing land(const Reporter& report, const char* name, std::uint32_t offset, unsigned size,
                 std::uint32_t value) const {
        const Decl* decl = at(offset);
        if (decl == nullptr) {
            report.no_register(name, offset & ~3U, true);
            return {nullptr, 0};
        }
        const chip::Register& reg = decl->reference();
        const ApbWrite access = apb_write(offset, size, value, register_bits_ != 0 ? register_bits_ : reg.width);
        if (!access.as_addressed) {
            report(widened_write(qualified(name, *decl), offset, size));
        }
        const std::uint32_t kept = register_bits_ != 0 && register_bits_ < 32 ? (1U << register_bits_) - 1U : ~0U;
        const std::uint32_t word = access.word & kept;
        if (!decl->is_modelled()) {
            report(qualified(name, *decl) + ": written, but " + decl->not_modelled_reason());
            return {nullptr, word};
        }
        if (decl->write_not_modelled_reason() != nullptr) {
            report(qualified(name, *decl) + ": written, but " + decl->write_not_modelled_reason());
        }
        if (decl->unimplemented_bits() != 0U) {  // most registers, and the hot ones, implement every field
            report.unmodelled(name, reg, word, decl->unimplemented_bits());
        }
        return {decl, word};
    }

    // Every register's home to its reset value.
    void reset(Model& model) const {
        for (const Decl& decl : decls_) {
            decl.reset(model);
        }
    }

    // A write by software, stored where it lands (a model with something
    // to do around the store lands and stores itself).
    void write(Model& model, const Reporter& report, const char* name, std::uint32_t offset, unsigned size,
               std::uint32_t value) const {
        const Landing landing = land(report, name, offset, size, value);
        if (landing.decl != nullptr) {
            landing.decl->store(model, landing.word);
        }
    }

    const chip::Block& block() const { return *block_; }

private:
    static constexpr std::uint8_t NONE = 0xFF;

    static std::string qualified(const char* name, const Decl& decl) {
        return std::string(name) + "." + decl.reference().name;
    }

    const chip::Block* block_;
    std::array<Decl, Count> decls_;
    std::array<std::uint8_t, Words> index_{};
    unsigned register_bits_;
};

template <typename Model, std::size_t Count>
RegisterMap(const chip::Block&, const RegisterDecl<Model> (&)[Count], unsigned) -> RegisterMap<Model, Count>;
template <typename Model, std::size_t Count>
RegisterMap(const chip::Block&, const RegisterDecl<Model> (&)[Count]) -> RegisterMap<Model, Count>;

}  // namespace sim
