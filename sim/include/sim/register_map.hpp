// A model's registers, each declared once: which register of the reference
// it is (its offset, reset, fields and their access kinds come from
// sim/chip_registers.hpp, never retyped), where its value lives, what a
// write does beyond storing it, what a read returns, and which of its fields
// the model does not implement. Reads, peeks and writes, and their findings
// (an offset with no register, a narrow write that the APB bridge widens to
// the whole register, a register or field not modelled, a write the chip
// ignores in the state the model is in), all follow from that one
// declaration.
//
// How a byte or halfword write reaches a register follows from the bus its
// block hangs on (chip::Block::bus), never from the model:
// - behind an APB bridge it becomes a word write with its data repeated in
//   every byte lane (apb_write), a finding where that reaches more than the
//   access addressed;
// - on the AHB and the core's private peripheral bus it reaches only its
//   own byte lanes: the register's other bytes keep what they held, and a
//   write-1-to-set or -clear register sees 0 in them.
//
// A store follows each field's access kind in the reference, within the
// lanes the write reached: rw bits take the written value, rc_w0 flags
// clear where 0 is written, rc_w1 flags where 1 is, and read-only and
// write-only bits keep what the model holds (a write-only field acts
// through the register's handler); rc_r bits clear once a read has taken
// them. A register without fields takes the register's own access kind for
// all its bits.
//
// What is checked when the declaration compiles (a declaration that breaks
// one does not compile, the failing check named in the error):
// - every register of the block is declared, once: modelled, or declared
//   not modelled with the reason findings give;
// - a declared register is one of the block's, and an unimplemented field
//   one of its register's fields;
// - a register has one handler at most, and a handler told the lanes a
//   write reached is declared only where writes have lanes of their own
//   (not behind an APB bridge);
// - a register of several words (the NVIC's priorities) is read and written
//   only through functions told which word: it has no home, no read and no
//   handler blind to the word.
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
        return reg.access == access ? reg.defined : 0U;  // every bit, the register's kind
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

// One word of a register as a write reached it, for a handler that must
// know which word and which of its bytes: a register of several words, a
// byte-accessible one, a write-1-to-set one.
struct LaneWrite {
    std::uint32_t offset;  // the word's offset in the block
    unsigned word;         // which word of the register: 0 but in a register of several words
    std::uint32_t lanes;   // the bits of the word the write reached
    std::uint32_t value;   // the data in those lanes; 0 in the others
};

template <typename Model>
class RegisterDecl {
public:
    using Home = std::uint32_t& (*)(Model&);
    using Value = std::uint32_t (Model::*)() const;
    // The value of the word at an offset of the block.
    using WordValue = std::uint32_t (Model::*)(std::uint32_t offset) const;
    using Written = void (Model::*)(std::uint32_t old_value, std::uint32_t written);
    using LanesWritten = void (Model::*)(const LaneWrite& write);
    using ReadEffect = void (Model::*)();
    using Condition = bool (Model::*)() const;

    // The register of `block` at `offset`; an offset where the reference
    // lists none does not compile.
    constexpr RegisterDecl(const chip::Block& block, std::uint32_t offset) : ref_(find(block, offset)) {
        using chip::Access;
        stored_ = register_map_detail::bits_of(*ref_, Access::ReadWrite);
        clear_on_0_ = register_map_detail::bits_of(*ref_, Access::ClearByWriting0);
        clear_on_1_ = register_map_detail::bits_of(*ref_, Access::ClearByWriting1);
        clear_on_read_ = register_map_detail::bits_of(*ref_, Access::ClearByReading);
        read_effects_ = clear_on_read_ != 0U;
    }

    // Where the value lives: `in<&Model::member>()`, or the element `Index`
    // of an array member.
    template <auto Member>
    constexpr RegisterDecl in() const {
        RegisterDecl d = *this;
        d.home_ = [](Model& m) -> std::uint32_t& { return m.*Member; };
        d.blind_to_words_ = true;
        return d;
    }
    template <auto Member, std::size_t Index>
    constexpr RegisterDecl in() const {
        RegisterDecl d = *this;
        d.home_ = [](Model& m) -> std::uint32_t& { return (m.*Member)[Index]; };
        d.blind_to_words_ = true;
        return d;
    }
    // ... or the member `Field` of that element: a register of one of the
    // model's channels of one layout (DMA1's).
    template <auto Member, std::size_t Index, auto Field>
    constexpr RegisterDecl in() const {
        RegisterDecl d = *this;
        d.home_ = [](Model& m) -> std::uint32_t& { return (m.*Member)[Index].*Field; };
        d.blind_to_words_ = true;
        return d;
    }
    // What a read and a peek return, where it is not the stored value: the
    // register's value, or the value of the word read, given its offset in
    // the block (one function for several registers or words).
    constexpr RegisterDecl reads(Value value) const {
        RegisterDecl d = *this;
        d.value_ = value;
        d.computed_read_ = d.blind_to_words_ = true;
        return d;
    }
    constexpr RegisterDecl reads(WordValue value) const {
        RegisterDecl d = *this;
        d.word_value_ = value;
        d.computed_read_ = true;
        return d;
    }
    // What a read by software does before its value is taken, which a peek
    // does not (the first half of a flag's read-then-write clearing).
    constexpr RegisterDecl on_read(ReadEffect effect) const {
        RegisterDecl d = *this;
        d.on_read_ = effect;
        d.read_effects_ = d.has_on_read_ = true;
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
    // the word written (0 in the byte lanes the write did not reach).
    constexpr RegisterDecl then(Written written) const {
        RegisterDecl d = handled();
        d.written_ = written;
        d.blind_to_words_ = true;
        return d;
    }
    // Called after each write has been stored, told which word of the
    // register and which of its lanes the write reached.
    constexpr RegisterDecl then(LanesWritten written) const {
        RegisterDecl d = handled();
        d.lanes_written_ = written;
        d.tells_lanes_ = true;
        return d;
    }
    // Fields the model does not implement: a write that sets one is a
    // finding named after it ("TIM2.CR1.DIR: set, but it is not modelled").
    template <typename... Fields>
    constexpr RegisterDecl unimplemented(const Fields&... fields) const {
        RegisterDecl d = *this;
        (d.add_unimplemented(fields), ...);
        return d;
    }
    // Every field of the register but `implemented` is unimplemented; the
    // whole register where it has no fields.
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
        if (ref_->field_count == 0) {
            d.unimplemented_ = ref_->defined;
        }
        return d;
    }
    // The unimplemented fields are findings only where a write sets one the
    // register did not hold: a read-modify-write that keeps it set, or
    // clears it, does nothing the model misses.
    constexpr RegisterDecl reported_when_newly_set() const {
        RegisterDecl d = *this;
        d.newly_set_only_ = true;
        return d;
    }
    // A write the chip ignores while `condition` holds ("can be written only
    // when the channel is disabled"): then a finding that gives `reason`
    // ("DMA1.CNDTR1: written while the channel is enabled; the chip ignores
    // it"), and nothing stored, no handler called.
    constexpr RegisterDecl ignored_while(Condition condition, const char* reason) const {
        RegisterDecl d = *this;
        d.ignored_while_ = condition;
        d.ignored_reason_ = reason;
        d.writes_checked_ = true;
        return d;
    }
    // Each write is a finding that gives `reason` ("SPI1.DR: written, but
    // the SPI and I2S transfers are not modelled", "SCB.CPUID: written, but
    // it is read-only"); a register with a home keeps what is written.
    constexpr RegisterDecl write_not_modelled(const char* reason) const {
        RegisterDecl d = *this;
        d.write_not_modelled_ = reason;
        d.writes_checked_ = true;
        return d;
    }
    // Each read is a finding that gives `reason` ("NVIC.STIR: read, but it
    // is write-only"); a peek is none.
    constexpr RegisterDecl read_not_modelled(const char* reason) const {
        RegisterDecl d = *this;
        d.read_not_modelled_ = reason;
        d.reads_reported_ = true;
        return d;
    }
    // A register the model does not implement at all: it reads 0 and a
    // write is dropped, each with a finding that gives `reason`
    // ("TIM2.DMAR: read; DMA bursts are not modelled").
    constexpr RegisterDecl not_modelled(const char* reason) const {
        RegisterDecl d = *this;
        d.not_modelled_ = reason;
        d.stored_ = d.clear_on_0_ = d.clear_on_1_ = d.clear_on_read_ = 0;
        d.reads_reported_ = d.writes_checked_ = true;
        d.read_effects_ = d.has_on_read_;
        return d;
    }

    constexpr const chip::Register& reference() const { return *ref_; }
    constexpr bool has_home() const { return home_ != nullptr; }
    constexpr bool is_modelled() const { return not_modelled_ == nullptr; }
    constexpr bool tells_lanes() const { return tells_lanes_; }
    // A home, a read or a handler that cannot tell one word of the register
    // from another.
    constexpr bool blind_to_words() const { return blind_to_words_; }

    // The value as software reads it, with the read's effects; `offset` is
    // the word's in the block.
    [[gnu::always_inline]] std::uint32_t read(Model& model, std::uint32_t offset) const {
        if (read_effects_) [[unlikely]] {
            if (on_read_ != nullptr) {
                (model.*on_read_)();
            }
            const std::uint32_t value = held_value(model, offset);
            if (clear_on_read_ != 0U && home_ != nullptr) {
                home_(model) &= ~clear_on_read_;
            }
            return value;
        }
        return held_value(model, offset);
    }
    std::uint32_t peek(Model& model, std::uint32_t offset) const {
        return peek_ != nullptr ? (model.*peek_)() : held_value(model, offset);
    }

    // Of `write`'s data, the bits a finding about unimplemented fields
    // considers: all it sets, or those the register did not hold.
    std::uint32_t setting(Model& model, const LaneWrite& write) const {
        return newly_set_only_ && home_ != nullptr ? write.value & ~home_(model) : write.value;
    }

    // The write as it reached the register, its findings already reported.
    [[gnu::always_inline]] void store(Model& model, const LaneWrite& write) const {
        std::uint32_t old_value = 0;
        if (home_ != nullptr) {
            std::uint32_t& held = home_(model);
            old_value = held;
            const std::uint32_t taken = stored_ & write.lanes;
            held = (held & ~taken) | (write.value & taken);
            held &= ~(clear_on_0_ & write.lanes & ~write.value) & ~(clear_on_1_ & write.value);
        }
        if (lanes_written_ != nullptr) {
            (model.*lanes_written_)(LaneWrite{write.offset, write.word, write.lanes, write.value});
        } else if (written_ != nullptr) {
            (model.*written_)(old_value, write.value);
        }
    }

    void reset(Model& model) const {
        if (home_ != nullptr) {
            home_(model) = ref_->reset;
        }
    }

    constexpr const char* not_modelled_reason() const { return not_modelled_; }
    constexpr const char* write_not_modelled_reason() const { return write_not_modelled_; }
    constexpr const char* read_not_modelled_reason() const { return read_not_modelled_; }
    constexpr std::uint32_t unimplemented_bits() const { return unimplemented_; }
    // Whether a read is a finding whatever its value; whether a write is
    // looked at before it lands (a finding whatever its value, or ignored
    // while a condition holds).
    constexpr bool reads_reported() const { return reads_reported_; }
    constexpr bool writes_checked() const { return writes_checked_; }
    // Whether the chip ignores a write now, and why.
    bool write_ignored(const Model& model) const { return ignored_while_ != nullptr && (model.*ignored_while_)(); }
    constexpr const char* ignored_reason() const { return ignored_reason_; }

private:
    [[gnu::always_inline]] std::uint32_t held_value(Model& model, std::uint32_t offset) const {
        if (computed_read_) {
            return value_ != nullptr ? (model.*value_)() : (model.*word_value_)(offset);
        }
        return home_ != nullptr ? home_(model) : 0U;
    }

    // A register takes one handler: a second does not compile.
    constexpr RegisterDecl handled() const {
        if (handled_) {
            throw register_map_detail::DeclarationError{"a register given a second handler"};
        }
        RegisterDecl d = *this;
        d.handled_ = true;
        return d;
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
    WordValue word_value_ = nullptr;
    Value peek_ = nullptr;
    ReadEffect on_read_ = nullptr;
    Condition ignored_while_ = nullptr;
    Written written_ = nullptr;
    LanesWritten lanes_written_ = nullptr;
    std::uint32_t stored_ = 0, clear_on_0_ = 0, clear_on_1_ = 0, clear_on_read_ = 0;
    std::uint32_t unimplemented_ = 0;
    bool newly_set_only_ = false;
    // What the checks ask, kept as flags: the sanitizers' builds take no
    // comparison of a member pointer as a constant.
    bool tells_lanes_ = false;
    bool blind_to_words_ = false;
    bool reads_reported_ = false;
    bool writes_checked_ = false;
    bool computed_read_ = false;  // by value_ or word_value_
    bool read_effects_ = false;   // on_read_, or bits a read clears
    bool has_on_read_ = false;
    bool handled_ = false;
    const char* not_modelled_ = nullptr;
    const char* write_not_modelled_ = nullptr;
    const char* read_not_modelled_ = nullptr;
    const char* ignored_reason_ = nullptr;
};

// The registers of one block, as a model declares them. `register_bits`,
// for a block behind an APB bridge, is the registers' width as a write
// lands (the word is cut to it; 0: each register's own from the
// reference). `Words` is the span the table indexes, in words: 4 KB, the
// largest window the bus decodes for a block (DWT's).
template <typename Model, std::size_t Count, std::size_t Words = 1024>
class RegisterMap {
public:
    using Decl = RegisterDecl<Model>;

    constexpr RegisterMap(const chip::Block& block, const Decl (&decls)[Count], unsigned register_bits = 0)
        : RegisterMap(block, std::to_array(decls), register_bits) {}
    // The same, from declarations a model puts together at compile time
    // (one channel's layout stated once for each of its channels).
    constexpr RegisterMap(const chip::Block& block, const std::array<Decl, Count>& decls, unsigned register_bits = 0)
        : block_(&block), decls_(decls), register_bits_(register_bits),
          own_lanes_(block.bus == chip::BusKind::AHB || block.bus == chip::BusKind::PPB) {
        using register_map_detail::DeclarationError;
        index_.fill(NONE);
        static_assert(Count < NONE, "more registers than the index can name");
        for (std::size_t i = 0; i < Count; ++i) {
            const Decl& decl = decls_[i];
            const chip::Register& reg = decl.reference();
            bool in_block = false;
            for (std::size_t r = 0; r < block.count; ++r) {
                in_block = in_block || &block.registers[r] == &reg;
            }
            if (!in_block) {
                throw DeclarationError{"a register declared from another block"};
            }
            if (decl.tells_lanes() && !own_lanes_) {
                throw DeclarationError{"a handler told the byte lanes behind an APB bridge, where a write reaches "
                                       "the whole register"};
            }
            if (reg.size > 4 && decl.is_modelled() && decl.blind_to_words()) {
                throw DeclarationError{"a register of several words with a home, read or handler not told the word: "
                                       "reads() and then() with the word's offset"};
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
        return decl != nullptr ? narrow_read(decl->peek(model, offset & ~3U), offset, size) : 0U;
    }

    // A read by software: `name` is the block as findings name it.
    [[gnu::always_inline]] std::uint32_t read(Model& model, const Reporter& report, const char* name,
                                              std::uint32_t offset, unsigned size) const {
        const Decl* decl = at(offset);
        if (decl == nullptr) [[unlikely]] {
            report.no_register(name, offset & ~3U, false);
            return 0;
        }
        if (decl->reads_reported()) [[unlikely]] {
            report_read(report, name, *decl);
        }
        return narrow_read(decl->read(model, offset & ~3U), offset, size);
    }

    // Where a write lands, with its findings reported: the register's
    // declaration (null where the block has none, or where the register is
    // not modelled, so nothing is stored) and the word as it reaches it.
    struct Landing {
        const Decl* decl;
        LaneWrite write;
    };
    [[gnu::always_inline]] Landing land(Model& model, const Reporter& report, const char* name,
                                        std::uint32_t offset, unsigned size, std::uint32_t value) const {
        const Decl* decl = at(offset);
        if (decl == nullptr) [[unlikely]] {
            report.no_register(name, offset & ~3U, true);
            return {nullptr, {}};
        }
        const chip::Register& reg = decl->reference();
        LaneWrite write{offset & ~3U, 0, ~0U, value};
        if (own_lanes_) {
            const unsigned shift = 8U * (offset & 3U);
            write.word = (write.offset - reg.offset) / 4U;
            write.lanes = (size >= 4 ? ~0U : size == 2 ? 0xFFFFU : 0xFFU) << shift;
            write.value = (value << shift) & write.lanes;
        } else {  // every register behind a bridge is one word
            const ApbWrite access = apb_write(offset, size, value, register_bits_ != 0 ? register_bits_ : reg.width);
            if (!access.as_addressed) [[unlikely]] {
                report_widened(report, name, *decl, offset, size);
            }
            const std::uint32_t kept =
                register_bits_ != 0 && register_bits_ < 32 ? (1U << register_bits_) - 1U : ~0U;
            write.value = access.word & kept;
        }
        if (decl->writes_checked() && !check_write(model, report, name, *decl)) [[unlikely]] {
            return {nullptr, write};
        }
        if (decl->unimplemented_bits() != 0U) {  // most registers, and the hot ones, implement every field
            report.unmodelled(name, reg, decl->setting(model, write), decl->unimplemented_bits());
        }
        return {decl, write};
    }

    // Every register's home to its reset value.
    void reset(Model& model) const {
        for (const Decl& decl : decls_) {
            decl.reset(model);
        }
    }

    // A write by software, stored where it lands (a model with something
    // to do around the store lands and stores itself).
    [[gnu::always_inline]] void write(Model& model, const Reporter& report, const char* name, std::uint32_t offset,
                                      unsigned size, std::uint32_t value) const {
        const Landing landing = land(model, report, name, offset, size, value);
        if (landing.decl != nullptr) {
            landing.decl->store(model, landing.write);
        }
    }

    const chip::Block& block() const { return *block_; }

private:
    static constexpr std::uint8_t NONE = 0xFF;

    static std::string qualified(const char* name, const Decl& decl) {
        return std::string(name) + "." + decl.reference().name;
    }
    // The findings of a read, and of a write, that the register makes
    // whatever the value; false where the write goes no further.
    [[gnu::cold]] [[gnu::noinline]] static void report_read(const Reporter& report, const char* name,
                                                            const Decl& decl) {
        if (!decl.is_modelled()) {
            report(qualified(name, decl) + ": read; " + decl.not_modelled_reason());
        }
        if (decl.read_not_modelled_reason() != nullptr) {
            report(qualified(name, decl) + ": read, but " + decl.read_not_modelled_reason());
        }
    }
    [[gnu::cold]] [[gnu::noinline]] static void report_widened(const Reporter& report, const char* name,
                                                               const Decl& decl, std::uint32_t offset, unsigned size) {
        report(widened_write(qualified(name, decl), offset, size));
    }
    [[gnu::cold]] [[gnu::noinline]] static bool check_write(const Model& model, const Reporter& report,
                                                            const char* name, const Decl& decl) {
        if (!decl.is_modelled()) {
            report(qualified(name, decl) + ": written, but " + decl.not_modelled_reason());
            return false;
        }
        if (decl.write_ignored(model)) {
            report(qualified(name, decl) + ": " + decl.ignored_reason());
            return false;
        }
        if (decl.write_not_modelled_reason() != nullptr) {
            report(qualified(name, decl) + ": written, but " + decl.write_not_modelled_reason());
        }
        return true;
    }

    const chip::Block* block_;
    std::array<Decl, Count> decls_;
    std::array<std::uint8_t, Words> index_{};
    unsigned register_bits_;
    bool own_lanes_;  // a narrow write reaches only its own byte lanes
};

template <typename Model, std::size_t Count>
RegisterMap(const chip::Block&, const RegisterDecl<Model> (&)[Count], unsigned) -> RegisterMap<Model, Count>;
template <typename Model, std::size_t Count>
RegisterMap(const chip::Block&, const RegisterDecl<Model> (&)[Count]) -> RegisterMap<Model, Count>;
template <typename Model, std::size_t Count>
RegisterMap(const chip::Block&, const std::array<RegisterDecl<Model>, Count>&) -> RegisterMap<Model, Count>;

// One of several register blocks a model answers (the NVIC's, the SCB's and
// STIR for the exception model, DWT's and the debug block's for the cycle
// counter): the bus reaches it as a device of its own, every access going
// through the block's declaration.
template <typename Model>
class DeclaredBlock final : public Device {
public:
    // `Map`'s block, answered by `model`; findings name it `name`. `first` is
    // the block's offset at the start of the bus's window: 0 but where the
    // window opens inside the block (STIR's, 0xE00 into the NVIC's).
    template <const auto& Map>
    static DeclaredBlock of(Model& model, const Reporter& report, const char* name, std::uint32_t first = 0) {
        return DeclaredBlock(
            model, report, name, first,
            [](Model& m, const Reporter& r, const char* n, std::uint32_t offset, unsigned size) {
                return Map.read(m, r, n, offset, size);
            },
            [](Model& m, const Reporter& r, const char* n, std::uint32_t offset, unsigned size, std::uint32_t value) {
                Map.write(m, r, n, offset, size, value);
            },
            [](Model& m, std::uint32_t offset, unsigned size) { return Map.peek(m, offset, size); });
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return read_(*model_, *report_, name_, first_ + offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        write_(*model_, *report_, name_, first_ + offset, size, value);
    }
    std::uint32_t peek(std::uint32_t offset, unsigned size) override { return peek_(*model_, first_ + offset, size); }

private:
    using Read = std::uint32_t (*)(Model&, const Reporter&, const char*, std::uint32_t, unsigned);
    using Write = void (*)(Model&, const Reporter&, const char*, std::uint32_t, unsigned, std::uint32_t);
    using Peek = std::uint32_t (*)(Model&, std::uint32_t, unsigned);

    DeclaredBlock(Model& model, const Reporter& report, const char* name, std::uint32_t first, Read reader,
                  Write writer, Peek peeker)
        : model_(&model), report_(&report), name_(name), first_(first), read_(reader), write_(writer),
          peek_(peeker) {}

    Model* model_;
    const Reporter* report_;
    const char* name_;
    std::uint32_t first_;
    Read read_;
    Write write_;
    Peek peek_;
};

}  // namespace sim
