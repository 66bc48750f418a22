/*
 * Charges emulated time to instruction addresses and to the nodes of a call tree, then writes the
 * result as callgrind, folded-stack or lcov text. The core reports blocks, instructions and
 * exceptions through observer calls, in time order; flush() charges the time since the last event
 * to the place that was current, and finish() closes the last span, so it has to run before a
 * report is taken. Each exception gets a Context of its own, which keeps the handler's frames
 * apart from those of the code it interrupted. Costs stay in thousandths of a cycle until the text
 * is written.
 */
#include "emu/profile.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

namespace emu {

namespace {

constexpr std::uint32_t FLASH_BASE = 0x08000000;
constexpr std::uint32_t FLASH_SIZE = 0x10000;

// The boot alias at 0 is the flash: code run there is the flash's.
std::uint32_t code_address(std::uint32_t address) { return address < FLASH_SIZE ? address + FLASH_BASE : address; }

// A first halfword whose top five bits are 0x1D, 0x1E or 0x1F starts a 4-byte Thumb instruction:
// 0xF000 >> 11 is 0x1E, so it is wide.
bool wide(std::uint16_t first_halfword) { return (first_halfword >> 11) >= 0x1DU; }

// BL (T1), or BLX with a register.
bool is_call(const std::uint8_t* code, unsigned size) {
    const auto h0 = static_cast<std::uint16_t>(code[0] | (code[1] << 8));
    if (size == 2) {
        // The mask drops the register field, bits 3 to 6. BLX r3, 0x4798, becomes 0x4780 and
        // matches; BX r3, 0x4718, becomes 0x4700 and does not, so a plain return is not taken for
        // a call.
        return (h0 & 0xFF87U) == 0x4780U;
    }
    const auto h1 = static_cast<std::uint16_t>(code[2] | (code[3] << 8));
    // In the second halfword bits 15, 14 and 12 must be set. Bit 14 is what tells BL from the wide
    // branch B.W, which does not link.
    return (h0 & 0xF800U) == 0xF000U && (h1 & 0xD000U) == 0xD000U;
}

}  // namespace

// Flash costs sit in an array with one entry per halfword, 0x10000 / 2 = 32768, because Thumb
// instructions start at even addresses. The one Context added here belongs to the code outside
// exceptions and is not popped.
Profile::Profile(CortexM3& core, const std::string& image_path, CpuTiming timing)
    : core_(core), timing_(timing), decoder_(std::make_unique<BlockDecoder>()), lines_(image_path),
      spent_in_flash_(FLASH_SIZE / 2) {
    contexts_.emplace_back();
    core_.observe(*this);
}

Profile::~Profile() = default;

Profile::Spent& Profile::spent_at(std::uint32_t address) {
    if (address >= FLASH_BASE && address - FLASH_BASE < FLASH_SIZE) {
        return spent_in_flash_[(address - FLASH_BASE) / 2];
    }
    // Code outside flash, such as code in RAM, gets its entry on the first charge.
    return spent_elsewhere_[address];
}

template <typename Visit>
void Profile::each_spent(Visit visit) const {
    for (std::size_t i = 0; i < spent_in_flash_.size(); ++i) {
        // spend() sets the function with each charge, so NONE marks a halfword that was never
        // charged.
        if (spent_in_flash_[i].function != NONE) {
            visit(FLASH_BASE + 2 * static_cast<std::uint32_t>(i), spent_in_flash_[i]);
        }
    }
    for (const auto& [address, spent] : spent_elsewhere_) {
        visit(address, spent);
    }
}

std::uint32_t Profile::function_entered_at(std::uint32_t address) {
    // The index offered is the next free place in functions_, and it is used only if the address
    // is new. The push below must follow at once, or the two would no longer agree.
    const auto [it, added] = function_by_entry_.emplace(address, static_cast<std::uint32_t>(functions_.size()));
    if (added) {
        const auto symbol = core_.image().symbol_at(address);
        functions_.push_back({symbol && symbol->function ? symbol->name : fmt::format("0x{:08x}", address), address});
    }
    return it->second;
}

std::uint32_t Profile::function_at(std::uint32_t address) {
    const auto symbol = core_.image().symbol_at(address);
    if (!symbol || !symbol->function) {
        return NONE;
    }
    // The symbol's start is used, not the address asked for, so each address inside a function
    // leads to the same index.
    return function_entered_at(symbol->address);
}

const Profile::Block& Profile::block_at(std::uint32_t address, std::uint32_t size) {
    // The size is part of the key because blocks of different lengths can start at one address.
    // Size 6 at 0x08000100 gives the key 0x0000000608000100.
    const std::uint64_t key = (static_cast<std::uint64_t>(size) << 32) | address;
    if (const auto it = blocks_.find(key); it != blocks_.end()) {
        return it->second;
    }
    Block b;
    b.function = function_at(address);
    b.end = address + size;
    std::vector<std::uint8_t> code(size);
    const bool readable = size > 0 && core_.read_memory(address, code.data(), size);
    std::uint32_t offset = 0;
    std::uint64_t before = 0;
    while (offset < size) {
        // Code that cannot be read is counted as 2-byte instructions of one cycle each, so the
        // block still has addresses to charge.
        const auto first = static_cast<std::uint16_t>(readable ? code[offset] | (code[offset + 1] << 8) : 0);
        const unsigned length = offset + 4 <= size && wide(first) ? 4 : 2;
        b.addresses.push_back(code_address(address + offset));
        std::uint64_t cycles = before + 1;
        if (readable) {
            // The decoder prices the block from its start up to and including this instruction;
            // the instruction's weight is how much that price grew. Prices of 1, 3 and 4 give
            // weights 1, 2 and 1. If a longer prefix is priced lower, the min below makes the
            // weight 0 instead of letting the unsigned difference wrap.
            cycles = decoder_->decode(address, code.data(), offset + length).cycles;
        }
        b.weights.push_back(static_cast<std::uint32_t>(cycles - std::min(before, cycles)));
        b.weight_sum += b.weights.back();
        before = cycles;
        // The last instruction decides how the next block is read. Its address is kept even when
        // it is no call, since a tail call is recorded with it as its call site.
        if (offset + length == size) {
            b.ends_in_call = readable && is_call(code.data() + offset, length);
            b.call_site = code_address(address + offset);
        }
        offset += length;
    }
    return blocks_.emplace(key, std::move(b)).first->second;
}

std::uint32_t Profile::node(std::uint32_t parent, std::uint32_t function, std::uint32_t call_site) {
    // A node is one function reached from one call site under one parent, so two calls to the same
    // function from different places make two nodes. New nodes go to the end, so a parent's index
    // is lower than its children's, which inclusive() relies on.
    const auto [it, added] =
        children_.emplace(std::tuple{parent, call_site, function}, static_cast<std::uint32_t>(nodes_.size()));
    if (added) {
        nodes_.push_back({parent, function, call_site, 0, {}});
    }
    return it->second;
}

void Profile::spend(std::uint32_t address, std::uint32_t at_node, std::uint64_t cycles_milli,
                    std::uint64_t instructions) {
    Spent& spent = spent_at(address);
    // The same amounts go to the address, to the total and to the node, so the sums over addresses
    // and over nodes both equal total_.
    spent.cost.cycles_milli += cycles_milli;
    spent.cost.instructions += instructions;
    total_.cycles_milli += cycles_milli;
    total_.instructions += instructions;
    if (at_node == NONE) {
        // Cycles before any block ran: the context's first function, at its entry.
        at_node = node(NONE, function_entered_at(address), 0);
    }
    spent.function = nodes_[at_node].function;
    nodes_[at_node].self.cycles_milli += cycles_milli;
    nodes_[at_node].self.instructions += instructions;
}

void Profile::flush(std::uint64_t now) {
    // Time between events counts no instructions. An event at or before last_ charges nothing, and
    // last_ is not moved back, so no span is charged twice.
    if (now > last_) {
        spend(current_address_, current_node_, now - last_, 0);
    }
    last_ = std::max(last_, now);
}

// Which function the block runs in, by the context's calls and returns.
void Profile::enter_block(Context& c, const Block& b, std::uint32_t address) {
    // The context's first block makes the bottom frame. It has no return address, as its caller is
    // not known.
    if (c.frames.empty()) {
        c.frames.push_back({node(NONE, b.function != NONE ? b.function : function_entered_at(address), 0), NONE});
    } else if (c.call_pending) {
        // Code without a function symbol is taken as a function that begins at this block.
        const std::uint32_t callee = b.function != NONE ? b.function : function_entered_at(address);
        const std::uint32_t n = node(c.frames.back().node, callee, c.call_site);
        ++nodes_[n].calls;
        c.frames.push_back({n, c.return_address});
    } else {
        // A return: to the innermost caller waiting at this address.
        for (std::size_t i = c.frames.size(); i-- > 1;) {
            // The loop stops at index 1, so the bottom frame stays. Cutting to i drops the
            // matching frame and those above it, tail calls included: with main, f returning to
            // 0x08000120 and g entered by a jump from f, a block at 0x08000120 leaves only main.
            if (c.frames[i].return_address == address) {
                c.frames.resize(i);
                break;
            }
        }
        // A jump into another function (a tail call) is a call from the
        // function that jumped, which returns with it: the frame's return
        // is its caller's.
        const Frame& top = c.frames.back();
        const std::size_t depth = c.frames.size();
        if (b.function != NONE && b.function != nodes_[top.node].function) {
            // When f jumps to g and g jumps back to f, g's frame is dropped instead of a second f
            // being added. Without this, two functions that jump to each other in a loop would
            // deepen the stack on each round.
            if (top.return_address == NONE && depth > 1 && nodes_[c.frames[depth - 2].node].function == b.function) {
                c.frames.pop_back();  // back into the function that jumped: no deeper
                return finish_block(c, b);
            }
            const std::uint32_t n = node(top.node, b.function, c.call_site);
            ++nodes_[n].calls;
            c.frames.push_back({n, NONE});
        }
    }
    finish_block(c, b);
}

void Profile::finish_block(Context& c, const Block& b) {
    // Kept for the next enter_block() in this context: if the block ended in a call, the next one
    // is the callee's first, and b.end, the address after the call, is where it returns to.
    c.call_pending = b.ends_in_call;
    c.call_site = b.call_site;
    c.return_address = b.end;
}

void Profile::block(std::uint32_t address, std::uint32_t size, std::uint64_t before, std::uint64_t after) {
    // The gap since the last event belongs to the old node, so it is charged before enter_block()
    // changes the frames.
    flush(before);
    const Block& b = block_at(address, size);
    Context& c = contexts_.back();
    enter_block(c, b, address);
    const std::uint32_t at = c.frames.back().node;
    // The difference is unsigned, so `after` must not be less than `before`.
    const std::uint64_t charge = after - before;
    const std::size_t n = b.addresses.size();
    if (n != 0) {
        // If the charge covers the weights, each instruction gets its own and the first also takes
        // the rest. Weights 1, 2 and 1 with a charge of 5500 give 1000, 2000 and 1000, and 1500
        // more to the first.
        if (timing_.tables() && charge >= 1000 * b.weight_sum) {
            for (std::size_t i = 0; i < n; ++i) {
                spend(b.addresses[i], at, 1000ULL * b.weights[i], 1);
            }
            spend(b.addresses[0], at, charge - 1000 * b.weight_sum, 0);
        } else {
            // Otherwise the charge is split evenly and the remainder goes to the first: 1000 over
            // three instructions is 333 each, plus 1. Either way the parts add up to the charge.
            for (std::size_t i = 0; i < n; ++i) {
                spend(b.addresses[i], at, charge / n, 1);
            }
            spend(b.addresses[0], at, charge % n, 0);
        }
        // Time that passes after the block, before the next event, goes to the block's first
        // instruction.
        current_address_ = b.addresses[0];
    }
    current_node_ = at;
    last_ = after;
}

void Profile::instruction(std::uint32_t address, std::uint64_t now) {
    // The time up to now belongs to the previous address, so it is charged before the address
    // changes. The node stays as the last block or exception left it.
    flush(now);
    current_address_ = code_address(address);
}

void Profile::exception_entry(int, std::uint32_t handler, bool, std::uint64_t before, std::uint64_t after) {
    // Time up to `before` goes to the interrupted code; the entry itself, from `before` to
    // `after`, goes to the handler through the flush at the end.
    flush(before);
    handler = code_address(handler);
    Context c;
    const std::uint32_t function = function_at(handler);
    const std::uint32_t root = node(NONE, function != NONE ? function : function_entered_at(handler), 0);
    ++nodes_[root].calls;
    c.frames.push_back({root, NONE});
    // The interrupted context keeps its frames and its pending call underneath, so its next block
    // is matched as if nothing had come between.
    contexts_.push_back(std::move(c));
    current_address_ = handler;
    current_node_ = root;
    flush(after);
}

void Profile::exception_exit(int, std::uint64_t, std::uint64_t after) {
    // The exit is charged to the handler, so this comes before the pop. The bottom context is kept
    // even when an exit arrives without an entry.
    flush(after);
    if (contexts_.size() > 1) {
        contexts_.pop_back();
    }
    const Context& resumed = contexts_.back();
    current_node_ = resumed.frames.empty() ? NONE : resumed.frames.back().node;
}

void Profile::finish(std::uint64_t now) { flush(now); }

std::map<std::string, Profile::Cost> Profile::by_function() const {
    std::map<std::string, Cost> costs;
    for (const Node& n : nodes_) {
        // Functions are told apart by entry address, so several can share a name; their costs are
        // added together.
        costs[functions_[n.function].name].add(n.self);
    }
    return costs;
}

// Each node's own cost and its callees': children come after their parents.
std::vector<Profile::Cost> Profile::inclusive() const {
    std::vector<Cost> sums(nodes_.size());
    // Going backwards, a node's sum is complete before it is added to its parent. For a chain of
    // three nodes with own costs 5, 3 and 2, the sums are 10, 5 and 2.
    for (std::size_t i = nodes_.size(); i-- > 0;) {
        sums[i].add(nodes_[i].self);
        if (nodes_[i].parent != NONE) {
            sums[nodes_[i].parent].add(sums[i]);
        }
    }
    return sums;
}

namespace {

// Thousandths of a cycle to whole cycles, so that the parts add up to the
// whole: each is the step of the running sum's whole cycles.
class Rounding {
public:
    std::uint64_t operator()(std::uint64_t milli) {
        // Three parts of 400 come out as 0, 0 and 1, which is the whole of 1200; rounded down one
        // by one they would give 0. One object must serve all the parts of one total.
        const std::uint64_t before = sum_ / 1000;
        sum_ += milli;
        return sum_ / 1000 - before;
    }

private:
    std::uint64_t sum_ = 0;
};

// callgrind's name compression: "(id) name" the first time, "(id)" after.
class Names {
public:
    std::string operator()(const std::string& name) {
        // Ids start at 1 in order of first use, so the calls have to follow the order in which the
        // names appear in the text.
        const auto [it, added] = ids_.emplace(name, ids_.size() + 1);
        return added ? fmt::format("({}) {}", it->second, name) : fmt::format("({})", it->second);
    }

private:
    std::map<std::string, std::size_t> ids_;
};

}  // namespace

std::string Profile::callgrind(const std::string& command) const {
    const std::vector<std::string>& files = lines_.files();
    const auto file_name = [&files](std::uint32_t file) {
        return file == SourceLines::NO_FILE ? std::string("???") : files[file];
    };
    // Self costs by function, then by (file, line).
    std::map<std::uint32_t, std::map<std::pair<std::uint32_t, std::uint32_t>, Cost>> self;
    each_spent([&](std::uint32_t address, const Spent& s) {
        const SourceLine l = lines_.at(address);
        self[s.function][{l.file, l.line}].add(s.cost);
    });
    // Calls by caller, call site's line and callee.
    const std::vector<Cost> sums = inclusive();
    struct Arc {
        std::uint64_t calls = 0;
        Cost cost;
    };
    std::map<std::uint32_t, std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, Arc>> calls;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        // A root has no caller and so gives no arc. Nodes that differ only in how their caller was
        // reached fall together here, by caller, line and callee.
        if (n.parent != NONE) {
            const SourceLine site = lines_.at(n.call_site);
            Arc& arc = calls[nodes_[n.parent].function][{site.file, site.line, n.function}];
            arc.calls += n.calls;
            arc.cost.add(sums[i]);
        }
    }
    std::string out = "# callgrind format\nversion: 1\ncreator: ledshow-emu\n";
    out += fmt::format("cmd: {}\npositions: line\nevents: Cycles Instructions\n", command);
    // Shared by the self costs of all functions, so the cycles written add up to the summary line.
    // The inclusive costs of calls are not parts of that total and are rounded down singly.
    Rounding rounding;
    const std::uint64_t total_cycles = total_.cycles_milli / 1000;
    out += fmt::format("summary: {} {}\n", total_cycles, total_.instructions);
    // File names are written out whole: callgrind_annotate takes the
    // working folder off a compressed name only where it is defined.
    const auto file_names = [](const std::string& name) { return name; };
    Names function_names;
    std::set<std::uint32_t> functions;
    // A function may have only self costs or only calls, so the list is the union of both.
    for (const auto& [f, _] : self) {
        functions.insert(f);
    }
    for (const auto& [f, _] : calls) {
        functions.insert(f);
    }
    for (const std::uint32_t f : functions) {
        const std::uint32_t home = lines_.at(functions_[f].entry).file;
        out += fmt::format("\nfl={}\nfn={}\n", file_names(file_name(home)), function_names(functions_[f].name));
        std::uint32_t file = home;
        const auto in_file = [&](std::uint32_t wanted) {
            // Written only when the file changes, for instance at code inlined from a header; the
            // lines after it belong to that file until the next change.
            if (wanted != file) {
                out += fmt::format("fi={}\n", file_names(file_name(wanted)));
                file = wanted;
            }
        };
        if (const auto it = self.find(f); it != self.end()) {
            for (const auto& [position, cost] : it->second) {
                in_file(position.first);
                out += fmt::format("{} {} {}\n", position.second, rounding(cost.cycles_milli), cost.instructions);
            }
        }
        if (const auto it = calls.find(f); it != calls.end()) {
            for (const auto& [key, arc] : it->second) {
                const auto [site_file, site_line, callee] = key;
                const SourceLine target = lines_.at(functions_[callee].entry);
                in_file(site_file);
                out += fmt::format("cfi={}\ncfn={}\ncalls={} {}\n{} {} {}\n", file_names(file_name(target.file)),
                                   function_names(functions_[callee].name), arc.calls, target.line, site_line,
                                   arc.cost.cycles_milli / 1000, arc.cost.instructions);
            }
        }
    }
    out += fmt::format("\ntotals: {} {}\n", total_cycles, total_.instructions);
    return out;
}

std::string Profile::folded() const {
    std::map<std::string, std::uint64_t> stacks;
    for (const Node& n : nodes_) {
        if (n.self.cycles_milli == 0) {
            continue;
        }
        std::vector<std::uint32_t> path;
        // The walk goes from the node up to its root, so the path is read in reverse below to put
        // the outermost function first, as in main;f;g.
        for (const Node* p = &n;; p = &nodes_[p->parent]) {
            path.push_back(p->function);
            if (p->parent == NONE) {
                break;
            }
        }
        std::string stack;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            stack += (stack.empty() ? "" : ";") + functions_[*it].name;
        }
        // Nodes that differ only in their call site give the same text, and their times are
        // merged.
        stacks[stack] += n.self.cycles_milli;
    }
    std::string out;
    Rounding rounding;
    for (const auto& [stack, milli] : stacks) {
        out += fmt::format("{} {}\n", stack, rounding(milli));
    }
    return out;
}

std::string Profile::lcov(const std::string& test_name) const {
    // How often each line ran: the most any of its instructions did.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> runs;
    // Each known line starts at 0, so a line that never ran is still listed as missed.
    for (const SourceLine& l : lines_.all_lines()) {
        runs[{l.file, l.line}] = 0;
    }
    each_spent([&](std::uint32_t address, const Spent& s) {
        for (const SourceLine& l : lines_.all_at(address)) {
            std::uint64_t& count = runs[{l.file, l.line}];
            // The maximum, not the sum: a line whose three instructions ran 5, 5 and 3 times
            // counts as run 5 times, not 13.
            count = std::max(count, s.cost.instructions);
        }
    });
    // Functions by the line of their entry; entered as often as it ran.
    std::map<std::uint32_t, std::vector<std::tuple<std::uint32_t, std::string, std::uint64_t>>> functions;
    for (const elf::Symbol& symbol : core_.image().symbols()) {
        const SourceLine l = lines_.at(symbol.address);
        if (!symbol.function || l.file == SourceLines::NO_FILE) {
            continue;
        }
        std::uint64_t entered = 0;
        if (symbol.address >= FLASH_BASE && symbol.address - FLASH_BASE < FLASH_SIZE) {
            entered = spent_in_flash_[(symbol.address - FLASH_BASE) / 2].cost.instructions;
        }
        functions[l.file].emplace_back(l.line, symbol.raw_name, entered);
    }
    std::string out;
    const std::vector<std::string>& files = lines_.files();
    auto line = runs.begin();
    // The map is ordered by file and then line, so one pass meets each file once, and the inner
    // loop leaves `line` at the next file.
    while (line != runs.end()) {
        const std::uint32_t file = line->first.first;
        std::string record = fmt::format("TN:{}\nSF:{}\n", test_name, files[file]);
        unsigned found = 0, hit = 0;
        for (const auto& [at, name, entered] : functions[file]) {
            record += fmt::format("FN:{},{}\n", at, name);
        }
        for (const auto& [at, name, entered] : functions[file]) {
            record += fmt::format("FNDA:{},{}\n", entered, name);
            ++found;
            hit += entered != 0 ? 1U : 0U;
        }
        record += fmt::format("FNF:{}\nFNH:{}\n", found, hit);
        found = hit = 0;
        for (; line != runs.end() && line->first.first == file; ++line) {
            record += fmt::format("DA:{},{}\n", line->first.second, line->second);
            ++found;
            hit += line->second != 0 ? 1U : 0U;
        }
        record += fmt::format("LF:{}\nLH:{}\nend_of_record\n", found, hit);
        // genhtml must read every file it is given: sources that are not on
        // this machine are left out.
        if (std::filesystem::exists(files[file])) {
            // The record is built even for a file that is left out, because building it is what
            // moves `line` on.
            out += record;
        }
    }
    return out;
}

}  // namespace emu
